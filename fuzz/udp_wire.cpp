// The relay's UDP through a proxy: the UDP ASSOCIATE reply on the control
// connection and the header of each datagram from the proxy's relay. The
// first byte picks which; the rest is the peer's bytes. Nothing may be read
// past them, a reply must be read the same at every length it arrives in,
// and what is accepted must name an address the relay can answer from.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "relay/udp_wire.h"

namespace udp = ferrolane::relay::udp;
namespace s5 = ferrolane::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A copy of exactly the peer's bytes, so that any read past them is caught.
  std::vector<std::uint8_t> in(data + 1, data + size);
  if (data[0] % 2 == 0) {
    s5::Target src;
    std::size_t at = 0;
    if (udp::Unwrap(in.data(), in.size(), src, at)) {
      FUZZ_CHECK(at <= in.size(), "a payload starting past the datagram");
      FUZZ_CHECK(src.atyp == 1 || src.atyp == 4, "a source that is not an address");
      FUZZ_CHECK(in[2] == 0, "a fragment taken");
      std::uint8_t h[udp::kMaxHeader];
      std::size_t n = udp::WrapHeader(src, h);
      if (src.atyp == in[3]) {  // not an IPv4-mapped source, which wraps back shorter
        FUZZ_CHECK(n == at && std::memcmp(h + 3, in.data() + 3, n - 3) == 0, "a header that does not wrap back");
      }
    }
    return 0;
  }
  sockaddr_storage proxy{};
  auto& p = reinterpret_cast<sockaddr_in&>(proxy);
  p.sin_family = AF_INET;
  p.sin_addr.s_addr = htonl(0xC6336401);
  p.sin_port = htons(1080);
  sockaddr_storage relay{};
  std::size_t used = 0;
  std::uint8_t code = 0;
  udp::Reply whole = udp::ReadAssociateReply(in.data(), in.size(), proxy, relay, used, code);
  if (whole == udp::Reply::kDone) {
    FUZZ_CHECK(used <= in.size() && used <= udp::kMaxReply, "a reply longer than the bytes");
    FUZZ_CHECK(relay.ss_family == AF_INET || relay.ss_family == AF_INET6, "a relay address of no family");
    // The same reply cut at its end reads the same.
    sockaddr_storage again{};
    std::size_t used2 = 0;
    FUZZ_CHECK(udp::ReadAssociateReply(in.data(), used, proxy, again, used2, code) == udp::Reply::kDone &&
                   used2 == used && std::memcmp(&again, &relay, sizeof relay) == 0,
               "a reply read differently alone");
  }
  // Any prefix either waits or gives the same verdict.
  for (std::size_t n = 0; n < in.size() && n < 32; ++n) {
    std::vector<std::uint8_t> cut(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    udp::Reply r = udp::ReadAssociateReply(cut.data(), cut.size(), proxy, relay, used, code);
    FUZZ_CHECK(r == udp::Reply::kNeedMore || r == whole, "a prefix read differently");
  }
  return 0;
}

// The relay's DNS handling of a client's bytes: the length framing of DNS
// over TCP, the first question's name, the EDNS size and the answers it
// makes up itself. Nothing may read or write outside the given buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "relay/dns_wire.h"

namespace dns = ferrolane::relay::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The stream: frames one after another, as a client writes them.
  std::size_t off = 0;
  while (off < size) {
    std::size_t msgLen = 0;
    dns::Frame f = dns::NextFrame(data + off, size - off, 4096, msgLen);
    if (f != dns::Frame::kComplete) break;
    FUZZ_CHECK(msgLen <= 4096 && 2 + msgLen <= size - off, "a frame past the bytes received");
    // A copy of exactly the message, so that any read past it is caught.
    std::vector<std::uint8_t> msg(data + off + 2, data + off + 2 + msgLen);
    char name[256];
    if (dns::QueryName(msg.data(), msg.size(), name, sizeof name)) {
      FUZZ_CHECK(std::memchr(name, '\0', sizeof name) != nullptr, "a name without its end");
    }
    char tiny[4];
    dns::QueryName(msg.data(), msg.size(), tiny, sizeof tiny);
    std::size_t limit = dns::UdpLimit(msg.data(), msg.size());
    FUZZ_CHECK(limit >= 512 && limit <= 65535, "an EDNS size out of range");
    for (std::size_t cap : {std::size_t{0}, std::size_t{11}, std::size_t{12}, msg.size() + dns::kHeader}) {
      std::vector<std::uint8_t> out(cap);
      std::size_t n = dns::Answer(msg.data(), msg.size(), dns::kServFail, cap % 2 == 0, out.data(), cap);
      FUZZ_CHECK(n <= cap && n <= msg.size() + dns::kHeader, "an answer longer than allowed");
    }
    off += 2 + msgLen;
  }
  return 0;
}

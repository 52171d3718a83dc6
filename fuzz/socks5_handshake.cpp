// The SOCKS5 client handshake against whatever a peer sends. The first byte
// chooses the method offered and how the peer's bytes are split into reads;
// the rest is the peer's stream. The handshake must end the same way however
// the stream is split, never claim more bytes than it was given, and never
// write a request longer than its buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz/check.h"
#include "infra/socks5/socks5.h"

namespace s5 = ferrolane::socks5;

namespace {

struct Outcome {
  s5::Client::Step last = s5::Client::Step::kNeedMore;
  std::size_t used = 0;  // peer bytes that belonged to the handshake
  std::size_t requests = 0;
  s5::Fault fault = s5::Fault::kNone;
  std::uint8_t code = 0;
};

Outcome Play(bool userPass, const std::uint8_t* in, std::size_t n, std::size_t chunk) {
  // Credentials of the longest form the request can carry.
  static const char longText[256] = {};
  s5::Target t;
  t.atyp = 4;
  std::memset(t.addr, 0xfe, sizeof t.addr);
  t.port = 443;
  s5::Client c(userPass);
  std::uint8_t req[s5::kMaxRequest];
  Outcome o;
  auto send = [&] {
    std::size_t len = c.Request(std::string_view(longText, 255), std::string_view(longText, 255), t, req);
    FUZZ_CHECK(len > 0 && len <= s5::kMaxRequest, "a request longer than its buffer");
    o.requests++;
  };
  send();
  std::size_t off = 0;
  while (off < n) {
    std::size_t give = std::min(chunk, n - off);
    std::size_t consumed = 0;
    o.last = c.Feed(in + off, give, consumed);
    FUZZ_CHECK(consumed <= give, "more bytes consumed than given");
    off += consumed;
    if (o.last == s5::Client::Step::kSend) {
      send();
      continue;
    }
    if (o.last == s5::Client::Step::kDone || o.last == s5::Client::Step::kFailed) break;
    FUZZ_CHECK(consumed == give, "bytes left unread while waiting for more");
  }
  o.used = off;
  o.fault = c.fault();
  o.code = c.code();
  FUZZ_CHECK(c.done() == (o.last == s5::Client::Step::kDone), "done() disagrees with the last step");
  FUZZ_CHECK((o.fault != s5::Fault::kNone) == (o.last == s5::Client::Step::kFailed), "a failure without a fault");
  FUZZ_CHECK(s5::FaultText(o.fault, o.code) != nullptr, "a fault without a text");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool userPass = data[0] & 1;
  std::size_t chunk = 1 + (data[0] >> 1) % 16;
  Outcome whole = Play(userPass, data + 1, size - 1, size);
  Outcome split = Play(userPass, data + 1, size - 1, chunk);
  FUZZ_CHECK(whole.last == split.last && whole.used == split.used && whole.requests == split.requests &&
                 whole.fault == split.fault && whole.code == split.code,
             "the outcome depends on how the stream was split");
  return 0;
}

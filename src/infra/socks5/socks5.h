// SOCKS5 client handshake (RFC 1928, user name and password per RFC 1929) as
// a byte-driven state machine: it neither reads nor writes sockets, so a
// blocking caller and an event loop drive it alike. It holds no buffers; the
// caller writes each request into storage of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrolane::socks5 {

// Longest request of the handshake: the user name and password message.
inline constexpr std::size_t kMaxRequest = 3 + 255 + 255;

// A CONNECT destination given as an address (no host names).
struct Target {
  std::uint8_t atyp = 0;  // 1 IPv4, 4 IPv6
  std::uint8_t addr[16] = {};
  std::uint16_t port = 0;  // host order
};

// Target of an IPv4 or IPv6 socket address; an IPv4-mapped IPv6 address
// becomes IPv4. False for other families.
bool TargetOf(const sockaddr_storage& sa, Target& out);

// Writes "a.b.c.d:port" or "[v6]:port" into out (at least 48 bytes).
void FormatTarget(const Target& t, char* out, std::size_t cap);

enum class Fault : std::uint8_t {
  kNone,
  kVersion,        // a reply of another protocol version
  kMethodRefused,  // the proxy chose no method we offered
  kAuthRefused,    // user name and password refused
  kConnectFailed,  // CONNECT answered with a non-zero code (see Client::code)
  kAddressType,    // a CONNECT reply with an unknown address type
};

// Short text for a fault, for log lines.
const char* FaultText(Fault f, std::uint8_t code);

class Client {
 public:
  enum class Step : std::uint8_t {
    kSend,      // write Request() next
    kNeedMore,  // the current reply is not complete yet
    kDone,      // the tunnel is open; bytes after the reply belong to it
    kFailed,    // see fault() and code()
  };

  // userPass: offer the user name and password method, else no
  // authentication only.
  explicit Client(bool userPass) : userPass_(userPass) {}

  // Writes the request due now into out (kMaxRequest bytes) and returns its
  // length: the greeting first, then the credentials, then CONNECT.
  std::size_t Request(std::string_view user, std::string_view pass, const Target& t, std::uint8_t* out) const;

  // Feeds reply bytes. consumed tells how many belonged to the handshake;
  // after kDone the rest is tunnel data.
  Step Feed(const std::uint8_t* in, std::size_t n, std::size_t& consumed);

  bool done() const { return phase_ == Phase::kOpen; }
  Fault fault() const { return fault_; }
  std::uint8_t code() const { return code_; }  // CONNECT reply code, once seen

 private:
  enum class Phase : std::uint8_t { kMethod, kAuth, kConnect, kOpen, kFailed };
  Step Fail(Fault f) {
    fault_ = f;
    phase_ = Phase::kFailed;
    return Step::kFailed;
  }

  bool userPass_;
  Phase phase_ = Phase::kMethod;
  Fault fault_ = Fault::kNone;
  std::uint8_t code_ = 0;
  std::uint16_t pos_ = 0;   // bytes of the current reply seen
  std::uint16_t need_ = 2;  // its length, once known
};

}  // namespace ferrolane::socks5

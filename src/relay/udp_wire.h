// The wire forms of UDP through a SOCKS5 proxy (RFC 1928, section 7): the
// UDP ASSOCIATE request and its reply on the control connection, and the
// header in front of every datagram between the relay and the proxy's UDP
// relay. Addresses only (ATYP 1 and 4): a datagram must be answered from
// the address the client sent it to, which a name cannot give.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "infra/socks5/socks5.h"

namespace ferrolane::relay::udp {

// The longest header: RSV(2) FRAG(1) ATYP(1) an IPv6 address and a port.
inline constexpr std::size_t kMaxHeader = 4 + 16 + 2;
// The longest ASSOCIATE reply this relay takes.
inline constexpr std::size_t kMaxReply = 4 + 16 + 2;

// Writes the UDP ASSOCIATE request for datagrams coming from `from` (all
// zeros: whatever address the proxy sees us at) into out (kMaxHeader bytes).
std::size_t AssociateRequest(const socks5::Target& from, std::uint8_t* out);

enum class Reply : std::uint8_t {
  kNeedMore,
  kDone,     // relay holds the proxy's UDP relay address
  kFailed,   // code: the reply code, or 0 for a malformed reply
};

// Reads the ASSOCIATE reply from the bytes received so far (p, n). On kDone
// used tells its length. A relay address of all zeros means the proxy's own
// address: it is replaced by `proxy`'s address, with the port given.
// A name (ATYP 3), an unknown address type or port 0 fail with code 0.
Reply ReadAssociateReply(const std::uint8_t* p, std::size_t n, const sockaddr_storage& proxy,
                         sockaddr_storage& relay, std::size_t& used, std::uint8_t& code);

// Writes the header for a datagram to `dst` into out (kMaxHeader bytes).
std::size_t WrapHeader(const socks5::Target& dst, std::uint8_t* out);

// Reads the header of a datagram from the proxy: its source and where the
// payload starts. False for a fragment (FRAG != 0), a name, an unknown
// address type or a datagram shorter than its header. An IPv4-mapped IPv6
// source comes out as IPv4, the family its client writes to.
bool Unwrap(const std::uint8_t* p, std::size_t n, socks5::Target& src, std::size_t& payload);

// The socket address of a target.
sockaddr_storage AddrOf(const socks5::Target& t);

}  // namespace ferrolane::relay::udp

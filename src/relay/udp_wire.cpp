/*
 * Encodes and decodes the SOCKS5 messages that carry UDP, working on caller-owned buffers and
 * keeping no state between calls. Both writers share one target encoder and return the bytes
 * written. Both readers check the length before touching an address, then report where the message
 * ends, so the caller knows what follows it.
 */
#include "relay/udp_wire.h"

#include <arpa/inet.h>

#include <cstring>

namespace ferrolane::relay::udp {
namespace {

// Zero marks a type that carries no usable address; both readers reject the message on it.
std::size_t AddrLen(std::uint8_t atyp) { return atyp == 1 ? 4 : atyp == 4 ? 16 : 0; }

std::size_t PutTarget(const socks5::Target& t, std::uint8_t* out) {
  std::size_t len = AddrLen(t.atyp);
  out[0] = t.atyp;
  std::memcpy(out + 1, t.addr, len);
  out[1 + len] = static_cast<std::uint8_t>(t.port >> 8);
  out[2 + len] = static_cast<std::uint8_t>(t.port & 0xFF);
  return 3 + len;
}

}  // namespace

sockaddr_storage AddrOf(const socks5::Target& t) {
  sockaddr_storage ss{};
  if (t.atyp == 4) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, t.addr, 16);
    in6.sin6_port = htons(t.port);
  } else if (t.atyp == 1) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, t.addr, 4);
    in.sin_port = htons(t.port);
  }
  return ss;
}

std::size_t AssociateRequest(const socks5::Target& from, std::uint8_t* out) {
  out[0] = 5;
  out[1] = 3;  // UDP ASSOCIATE
  out[2] = 0;
  socks5::Target t = from;
  if (t.atyp != 4) t.atyp = 1;
  return 3 + PutTarget(t, out + 3);
}

Reply ReadAssociateReply(const std::uint8_t* p, std::size_t n, const sockaddr_storage& proxy,
                         sockaddr_storage& relay, std::size_t& used, std::uint8_t& code) {
  used = 0;
  code = 0;
  // The first two bytes are judged as soon as they arrive, so a refusal of only 05 05 fails with
  // code 5 instead of waiting for a full reply.
  if (n >= 1 && p[0] != 5) return Reply::kFailed;
  if (n >= 2 && p[1] != 0) {
    code = p[1];
    return Reply::kFailed;
  }
  if (n < 4) return Reply::kNeedMore;
  std::size_t len = AddrLen(p[3]);
  if (len == 0) return Reply::kFailed;
  if (n < 4 + len + 2) return Reply::kNeedMore;
  socks5::Target t;
  t.atyp = p[3];
  std::memcpy(t.addr, p + 4, len);
  t.port = static_cast<std::uint16_t>(p[4 + len] << 8 | p[5 + len]);
  if (t.port == 0) return Reply::kFailed;
  bool zero = true;
  for (std::size_t i = 0; i < len; ++i) zero = zero && t.addr[i] == 0;
  if (zero) {
    // Only the host comes from the proxy's address; the port stays the one in the reply, since the
    // control connection's port is a different one.
    socks5::Target own;
    if (!socks5::TargetOf(proxy, own)) return Reply::kFailed;
    own.port = t.port;
    t = own;
  }
  relay = AddrOf(t);
  used = 4 + len + 2;
  return Reply::kDone;
}

std::size_t WrapHeader(const socks5::Target& dst, std::uint8_t* out) {
  out[0] = out[1] = out[2] = 0;
  return 3 + PutTarget(dst, out + 3);
}

bool Unwrap(const std::uint8_t* p, std::size_t n, socks5::Target& src, std::size_t& payload) {
  if (n < 4 || p[2] != 0) return false;
  std::size_t len = AddrLen(p[3]);
  if (len == 0 || n < 4 + len + 2) return false;
  src = socks5::Target{};
  src.atyp = p[3];
  std::memcpy(src.addr, p + 4, len);
  src.port = static_cast<std::uint16_t>(p[4 + len] << 8 | p[5 + len]);
  // Taken before the rewrite below: a mapped source still occupied 16 bytes on the wire, so its
  // payload starts at 22, not 10.
  payload = 4 + len + 2;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (src.atyp == 4 && std::memcmp(src.addr, kMapped, 12) == 0) {  // an IPv4 source written as IPv6
    src.atyp = 1;
    std::memmove(src.addr, src.addr + 12, 4);
    std::memset(src.addr + 4, 0, 12);
  }
  return true;
}

}  // namespace ferrolane::relay::udp

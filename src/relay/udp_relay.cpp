// UDP of the device through UDP associations of its proxy.
//
// The firewall sends the device's datagrams here with TPROXY: they reach the
// relay's UDP socket unchanged, their destination in IP_ORIGDSTADDR. One
// association per client address and port carries them: a control
// connection asking the proxy for UDP ASSOCIATE, and a socket to the relay
// address it answers with. Datagrams from the proxy go back to the client
// from the address they came from, through a transparent socket bound
// there, so that the client's socket takes them as answers.
//
// A proxy that cannot give an association (a failure reply, no reply in
// time, no usable relay address) gets no more of the device's UDP for a
// while: each datagram is refused at once with an ICMP port unreachable
// from its destination, never dropped in silence and never sent directly.
// So is a datagram too large for the proxy's framing (its header and the
// datagram in one UDP datagram to the proxy: up to 65,497 bytes to an IPv4
// destination through an IPv4 relay address), with the ICMP error for a
// datagram too big. Any datagram within that is carried whole both ways.
// Refusals are rate-limited (IcmpBucket, throttle.h).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/ip.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "relay/conn.h"
#include "relay/origin.h"
#include "relay/relay.h"
#include "relay/udp_wire.h"

namespace ferrolane::relay {
namespace {

// A held datagram: ATYP, address (16), port (2), length (2), then its bytes.
// They follow the reply's bytes in a fresh association's buffer.
constexpr std::size_t kHeld = 1 + 16 + 2 + 2;
constexpr std::uint32_t kFirstHeld = 24;
static_assert(kFirstHeld >= udp::kMaxReply);
// What an instance holds outside its associations' buffers, in all: about
// a socket buffer's worth (rmem_default is 208 KiB), a few of the largest
// datagrams. More waiting is lost, as on a full socket buffer.
constexpr std::size_t kMaxSpilled = 256 * 1024;
// The largest UDP payload: 65,535 bytes of IP packet (IPv4, with its header)
// or of payload (IPv6, beside its header), less the headers inside.
constexpr std::size_t kMaxUdp4 = 65535 - 20 - 8, kMaxUdp6 = 65535 - 8;

bool SameTarget(const socks5::Target& a, const socks5::Target& b) {
  return a.atyp == b.atyp && a.port == b.port && std::memcmp(a.addr, b.addr, a.atyp == 4 ? 16 : 4) == 0;
}

std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}

std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void Put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// Into b, when it has room.
bool HoldIn(Buf& b, const socks5::Target& to, const std::uint8_t* p, std::size_t n) {
  if (kBuf - b.end < kHeld + n) return false;
  std::uint8_t* r = b.d + b.end;
  r[0] = to.atyp;
  std::memcpy(r + 1, to.addr, 16);
  Put16(r + 17, to.port);
  Put16(r + 19, n);
  std::memcpy(r + kHeld, p, n);
  b.end += static_cast<std::uint32_t>(kHeld + n);
  return true;
}

// The held datagram at `at` (moved past it); false after the last.
bool NextHeld(const Buf* b, std::uint32_t& at, socks5::Target& to, const std::uint8_t*& p, std::size_t& n) {
  if (b == nullptr || at + kHeld > b->end) return false;
  const std::uint8_t* r = b->d + at;
  to = socks5::Target{};
  to.atyp = r[0];
  std::memcpy(to.addr, r + 1, 16);
  to.port = static_cast<std::uint16_t>(r[17] << 8 | r[18]);
  n = static_cast<std::size_t>(r[19] << 8 | r[20]);
  p = r + kHeld;
  at += static_cast<std::uint32_t>(kHeld + n);
  return true;
}

// A socket that sends from `from`, an address not of this host, as the
// destination the client wrote to would. -1 when none can be had.
int ReplySocket(const sockaddr_storage& from) {
  const bool v6 = from.ss_family == AF_INET6;
  int fd = ::socket(from.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), LenOf(from)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The ICMP error a host sends for a datagram to a port nobody listens on,
// as if `dst` sent it about the n-byte datagram from `client`: the client's
// socket ends its wait at once (ECONNREFUSED once connected). With `fits`
// (the largest datagram that could be carried), the error for a datagram
// too big instead ("fragmentation needed", ICMPv6 "packet too big"), the
// MTU it gives the packet that would have fitted (EMSGSIZE once connected;
// an MTU past the link's changes no route). Written whole, IP header
// included, into out (at least 96 bytes); its length.
std::size_t Unreachable(const sockaddr_storage& client, const sockaddr_storage& dst, std::size_t n,
                        std::size_t fits, std::uint8_t* out) {
  const std::size_t udpLen = 8 + n;
  if (client.ss_family == AF_INET) {
    const auto& c = reinterpret_cast<const sockaddr_in&>(client);
    const auto& d = reinterpret_cast<const sockaddr_in&>(dst);
    std::memset(out, 0, 56);
    std::uint8_t* ip = out;
    std::uint8_t* icmp = out + 20;
    std::uint8_t* inner = out + 28;
    ip[0] = 0x45;
    Put16(ip + 2, 56);
    ip[8] = 64;
    ip[9] = IPPROTO_ICMP;
    std::memcpy(ip + 12, &d.sin_addr, 4);
    std::memcpy(ip + 16, &c.sin_addr, 4);
    inner[0] = 0x45;
    Put16(inner + 2, 20 + udpLen);
    inner[8] = 64;
    inner[9] = IPPROTO_UDP;
    std::memcpy(inner + 12, &c.sin_addr, 4);
    std::memcpy(inner + 16, &d.sin_addr, 4);
    Put16(inner + 10, Fold(Sum(inner, 20)));
    std::memcpy(inner + 20, &c.sin_port, 2);
    std::memcpy(inner + 22, &d.sin_port, 2);
    Put16(inner + 24, udpLen);
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 3;  // port unreachable
    if (fits != 0) {
      icmp[1] = 4;  // fragmentation needed, with the next hop's MTU
      Put16(icmp + 6, fits < 65535 - 28 ? 28 + fits : 65535);
    }
    Put16(icmp + 2, Fold(Sum(icmp, 36)));
    return 56;
  }
  const auto& c = reinterpret_cast<const sockaddr_in6&>(client);
  const auto& d = reinterpret_cast<const sockaddr_in6&>(dst);
  std::memset(out, 0, 96);
  std::uint8_t* ip = out;
  std::uint8_t* icmp = out + 40;
  std::uint8_t* inner = out + 48;
  ip[0] = 0x60;
  Put16(ip + 4, 56);
  ip[6] = IPPROTO_ICMPV6;
  ip[7] = 64;
  std::memcpy(ip + 8, &d.sin6_addr, 16);
  std::memcpy(ip + 24, &c.sin6_addr, 16);
  inner[0] = 0x60;
  Put16(inner + 4, udpLen);
  inner[6] = IPPROTO_UDP;
  inner[7] = 64;
  std::memcpy(inner + 8, &c.sin6_addr, 16);
  std::memcpy(inner + 24, &d.sin6_addr, 16);
  std::memcpy(inner + 40, &c.sin6_port, 2);
  std::memcpy(inner + 42, &d.sin6_port, 2);
  Put16(inner + 44, udpLen);
  icmp[0] = 1;  // destination unreachable
  icmp[1] = 4;  // port unreachable
  if (fits != 0) {
    icmp[0] = 2;  // packet too big, with the MTU
    icmp[1] = 0;
    const std::size_t mtu = 48 + fits;  // 32 bits here
    Put16(icmp + 4, mtu >> 16);
    Put16(icmp + 6, mtu & 0xFFFF);
  }
  std::uint8_t pseudo[40] = {};
  std::memcpy(pseudo, ip + 8, 32);
  Put16(pseudo + 34, 56);
  pseudo[39] = IPPROTO_ICMPV6;
  Put16(icmp + 2, Fold(Sum(icmp, 56, Sum(pseudo, 40))));
  return 96;
}

}  // namespace

// Whether a datagram to dst came by TPROXY rather than as a redirected DNS
// query: a query's destination is rewritten to our own address and port.
bool Relay::Tproxied(const sockaddr_storage& dst) const {
  const std::uint16_t port = dst.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(dst).sin6_port
                                                       : reinterpret_cast<const sockaddr_in&>(dst).sin_port;
  if (ntohs(port) != port_) return true;
  // Our port on an address of this host, or the same port number elsewhere?
  int fd = ::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage any = dst;
  if (any.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(any).sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(any).sin_port = 0;
  }
  bool foreign = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), LenOf(any)) != 0 && errno == EADDRNOTAVAIL;
  ::close(fd);
  return foreign;
}

void Relay::FromClient(int index, const sockaddr_storage& from, const sockaddr_storage& dst, const std::uint8_t* p,
                       std::size_t n) {
  socks5::Target to;
  if (!socks5::TargetOf(dst, to) || (dst.ss_family != from.ss_family)) return;
  if (now_ < udpRefusedUntil_) return Refuse(from, dst, n);
  Conn* c = lastAssoc_;
  if (c == nullptr || c->dead || !SameAddr(c->client, from)) {
    c = nullptr;
    for (Conn* k = head_; k != nullptr && c == nullptr; k = k->next) {
      if (k->kind == Conn::kUdp && !k->dead && SameAddr(k->client, from)) c = k;
    }
  }
  const bool fresh = c == nullptr;
  if (fresh) {
    if (udp_ >= o_.maxUdp) {
      LogLine(-1, from, to, "too many udp associations", 0, "udp ");
      return Refuse(from, dst, n);
    }
    if ((c = Make<Conn>(Conn::kUdp)) == nullptr) return Refuse(from, dst, n);
    c->client = from;
    c->dst = to;
    c->udpIndex = static_cast<std::uint8_t>(index);
    c->next = head_;
    if (head_ != nullptr) head_->prev = c;
    head_ = c;
    ++udp_;
  }
  lastAssoc_ = c;
  c->last = now_;
  if (c->state == Conn::kOpen) return ToProxy(c, to, p, n);
  // Held until the proxy answers; what does not fit is lost, as on a full
  // socket buffer.
  if (c->down == nullptr && (c->down = Make<Buf>()) != nullptr) c->down->start = c->down->end = kFirstHeld;
  Buf* b = c->down;
  if (b != nullptr) Hold(c, to, p, n);
  if (fresh && b == nullptr) {
    Refuse(from, dst, n);
    return Close(c);
  }
  if (fresh) StartUpstream(c, o_.upstream);
}

// Held in the association's buffer while it has room; what is larger than
// that buffer could ever take, in its spill, each mapped on its own so that
// its pages go back as soon as it has gone (the allocator would keep them).
// Anything else is lost, as on a full socket buffer.
void Relay::Hold(Conn* c, const socks5::Target& to, const std::uint8_t* p, std::size_t n) {
  if (HoldIn(*c->down, to, p, n)) return;
  if (kFirstHeld + kHeld + n <= kBuf || spilled_ + n > kMaxSpilled) return;
  void* m = ::mmap(nullptr, sizeof(Spill) + n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  auto* s = new (m) Spill{nullptr, to, n};
  std::memcpy(s->d(), p, n);
  Spill** end = &c->spill;
  while (*end != nullptr) end = &(*end)->next;
  *end = s;
  spilled_ += n;
}

void Relay::DropSpill(Conn* c) {
  while (c->spill != nullptr) {
    Spill* s = c->spill;
    c->spill = s->next;
    spilled_ -= s->n;
    ::munmap(s, sizeof(Spill) + s->n);
  }
}

void Relay::ToProxy(Conn* c, const socks5::Target& dst, const std::uint8_t* p, std::size_t n) {
  std::uint8_t hdr[udp::kMaxHeader];
  const std::size_t h = udp::WrapHeader(dst, hdr);
  iovec iov[2] = {{hdr, h}, {const_cast<std::uint8_t*>(p), n}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  // A full socket buffer loses the datagram, as any hop may; only what went
  // on to the proxy counts.
  if (::sendmsg(c->pfd(), &m, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
    bytesOut_ += n;
    return;
  }
  if (errno != EMSGSIZE) return;
  // Too large with its header for one datagram to the proxy's relay.
  int family = AF_INET;
  socklen_t len = sizeof family;
  ::getsockopt(c->pfd(), SOL_SOCKET, SO_DOMAIN, &family, &len);
  const std::size_t max = family == AF_INET6 ? kMaxUdp6 : kMaxUdp4;
  Refuse(c->client, udp::AddrOf(dst), n, max > h ? max - h : 1);
}

void Relay::FromProxy(Conn* c) {
  for (int errors = 0;;) {
    // MSG_TRUNC: the datagram's own length, though none is larger.
    ssize_t n = ::recv(c->pfd(), scratch_, kScratch, MSG_TRUNC);
    if (n < 0) {
      if (WouldBlock(errno)) return;
      // An ICMP error about an earlier datagram is reported once, ahead of
      // what is queued behind it; the association outlives it.
      if (++errors > 8) return;
      continue;
    }
    if (static_cast<std::size_t>(n) > kBuf) scratchGrown_ = true;
    if (static_cast<std::size_t>(n) > kScratch) continue;
    socks5::Target src;
    std::size_t off = 0;
    if (!udp::Unwrap(scratch_, static_cast<std::size_t>(n), src, off)) continue;
    sockaddr_storage from = udp::AddrOf(src);
    if (from.ss_family != c->client.ss_family) continue;
    int fd = -1;
    const bool first = SameTarget(src, c->dst);
    if (first) {
      if (c->rfd() < 0) c->rfd() = ReplySocket(from);
      fd = c->rfd();
    } else {
      fd = ReplySocket(from);  // another peer answering on the same association
    }
    if (fd >= 0) {
      std::size_t len = static_cast<std::size_t>(n) - off;
      if (::sendto(fd, scratch_ + off, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&c->client), LenOf(c->client)) >= 0) {
        bytesIn_ += len;
      }
      if (!first) ::close(fd);
    }
    c->last = now_;
  }
}

void Relay::AssociateReply(Conn* c, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  std::uint8_t* rep = c->down->d;
  std::size_t take = n < udp::kMaxReply - c->qlen ? n : udp::kMaxReply - c->qlen;
  std::memcpy(rep + c->qlen, p, take);
  c->qlen = static_cast<std::uint16_t>(c->qlen + take);
  sockaddr_storage relay{};
  std::size_t used = 0;
  std::uint8_t code = 0;
  switch (udp::ReadAssociateReply(rep, c->qlen, o_.upstream, relay, used, code)) {
    case udp::Reply::kNeedMore: return;
    case udp::Reply::kFailed:
      return Fail(c, code != 0 ? socks5::FaultText(socks5::Fault::kConnectFailed, code)
                               : "proxy gave no usable udp relay address");
    case udp::Reply::kDone: break;
  }
  c->pfd() = ::socket(relay.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->pfd() < 0) return Fail(c, "socket", errno);
  if (::connect(c->pfd(), reinterpret_cast<const sockaddr*>(&relay), LenOf(relay)) != 0) {
    return Fail(c, "proxy udp relay", errno);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = reinterpret_cast<std::uint64_t>(c) | kProxyUdpBit;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->pfd(), &ev);
  c->state = Conn::kOpen;
  c->last = now_;
  socks5::Target to;
  const std::uint8_t* d = nullptr;
  std::size_t len = 0;
  for (std::uint32_t at = kFirstHeld; NextHeld(c->down, at, to, d, len);) ToProxy(c, to, d, len);
  for (Spill* s = c->spill; s != nullptr; s = s->next) ToProxy(c, s->to, s->d(), s->n);
  DropSpill(c);
  Free(c->down);
  c->down = nullptr;
  Free(c->up);
  c->up = nullptr;
  FromProxy(c);
}

void Relay::UdpRefused(Conn* c, const char* reason, int err) {
  LogLine(-1, c->client, c->dst, reason, err, "udp ");
  udpRefusedUntil_ = now_ + o_.udpRefusalMs;
  socks5::Target to;
  const std::uint8_t* d = nullptr;
  std::size_t len = 0;
  for (std::uint32_t at = kFirstHeld; NextHeld(c->down, at, to, d, len);) Refuse(c->client, udp::AddrOf(to), len);
  for (Spill* s = c->spill; s != nullptr; s = s->next) Refuse(c->client, udp::AddrOf(s->to), s->n);
  Close(c);
}

void Relay::Refuse(const sockaddr_storage& client, const sockaddr_storage& dst, std::size_t n, std::size_t fits) {
  // Over the limit the datagram is dropped, as the kernel drops its own.
  if (!icmp_.Take(now_)) return;
  const int i = client.ss_family == AF_INET6 ? 1 : 0;
  if (raw_[i] < 0) raw_[i] = ::socket(client.ss_family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw_[i] < 0) {
    socks5::Target to;
    socks5::TargetOf(dst, to);
    return LogLine(-1, client, to, "cannot refuse with ICMP", errno, "udp ");
  }
  std::uint8_t pkt[96];
  std::size_t len = Unreachable(client, dst, n, fits, pkt);
  sockaddr_storage to = client;
  if (to.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(to).sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(to).sin_port = 0;
  }
  (void)::sendto(raw_[i], pkt, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), LenOf(to));
}

}  // namespace ferrolane::relay

// DNS of the device: queries redirected to the relay's UDP port are sent
// as DNS over TCP through the proxy (or, for a whitelisted name, to the
// router's own resolver) and the answers returned as datagrams. A query
// that was not redirected here is dropped; one over the limit, or one the
// proxy does not answer, gets SERVFAIL.
// With UDP carried, the same sockets take the device's other datagrams,
// told apart by their destination and handed to udp_relay.cpp.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstring>

#include "relay/conn.h"
#include "relay/dns_wire.h"
#include "relay/origin.h"
#include "relay/relay.h"

namespace ferrolane::relay {
namespace {

constexpr std::size_t kMaxQuery = 4096;

}  // namespace

void Relay::ReplyUdp(const Conn* c, const std::uint8_t* msg, std::size_t len) {
  int fd = listen_[c->udpIndex];
  if (fd >= 0 && len > 0) {
    (void)::sendto(fd, msg, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&c->client), LenOf(c->client));
    bytesIn_ += len;
  }
}

void Relay::ServFail(Conn* c) {
  std::size_t n = dns::Answer(c->query(), c->qlen, dns::kServFail, false, c->down->d, kBuf);
  ReplyUdp(c, c->down->d, n);
  Close(c);
}

void Relay::DnsAnswer(Conn* c) {
  Buf& a = *c->down;
  for (;;) {
    if (!Flush(c->ufd, c->uOut, c->up)) return Fail(c, "resolver write", errno);
    if (!c->uIn) return;
    ssize_t n = ::recv(c->ufd, a.d + a.end, kBuf - a.end, 0);
    if (n < 0) {
      if (WouldBlock(errno)) {
        c->uIn = false;
        return;
      }
      if (errno == EINTR) continue;
      return Fail(c, "resolver read", errno);
    }
    if (c->kind == Conn::kDnsLocal) {
      // Another ID is a stray datagram, not our answer.
      if (n >= 2 && std::memcmp(a.d, c->query(), 2) == 0) {
        ReplyUdp(c, a.d, static_cast<std::size_t>(n));
        return Close(c);
      }
      continue;
    }
    if (n == 0) return Fail(c, "truncated answer");
    a.end += static_cast<std::uint32_t>(n);
    std::size_t len = 0;
    switch (dns::NextFrame(a.d, a.end, kBuf - 2, len)) {
      case dns::Frame::kIncomplete:
        if (a.end == kBuf) return Fail(c, "oversize answer");
        continue;
      case dns::Frame::kOversize: return Fail(c, "oversize answer");
      case dns::Frame::kComplete:
        if (len > dns::UdpLimit(c->query(), c->qlen)) {
          // Too big for the client's datagrams: it retries over TCP.
          std::size_t m = dns::Answer(c->query(), c->qlen, 0, true, a.d, kBuf);
          ReplyUdp(c, a.d, m);
        } else {
          ReplyUdp(c, a.d + 2, len);
        }
        return Close(c);
    }
  }
}

// A query that was not redirected to us comes from a host using the
// device's proxy as an open resolver: dropped, before it can count against
// the device's queries. When conntrack cannot say, the query is answered and
// the firewall's rule for this port is what keeps other hosts out.
bool Relay::QueryRedirected(const sockaddr_storage& client, const msghdr& m) {
  sockaddr_storage local{};
  const bool known = DatagramDst(m, local);
  if (o_.redirectedQuery == nullptr && ct_ < 0) return true;
  Origin origin = Origin::kUnknown;
  int err = 0;
  if (known && o_.redirectedQuery != nullptr) {
    origin = o_.redirectedQuery(client, local) ? Origin::kRedirected : Origin::kDirect;
  } else if (known) {
    origin = AskOrigin(ct_, ++ctSeq_, client, local, scratch_, kBuf, err);
  }
  socks5::Target to;
  if (known) socks5::TargetOf(local, to);
  if (origin == Origin::kDirect) {
    LogLine(-1, client, to, "not a redirected query", 0);
    return false;
  }
  if (origin == Origin::kUnknown) LogLine(-1, client, to, "cannot tell whether the query was redirected", err);
  return true;
}

void Relay::ReadDatagrams(int index) {
  std::uint8_t buf[kMaxQuery];
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(sockaddr_in6))];
  // A datagram to carry is read behind room for its header to the proxy.
  std::uint8_t* at = o_.udp ? scratch_ + udp::kMaxHeader : buf;
  const std::size_t room = o_.udp ? kScratch - udp::kMaxHeader : sizeof buf;
  for (;;) {
    sockaddr_storage from{};
    iovec iov{at, room};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(listen_[index], &m, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const socklen_t flen = m.msg_namelen;
    if (o_.udp) {
      if (static_cast<std::size_t>(n) + udp::kMaxHeader > kBuf) scratchGrown_ = true;
      sockaddr_storage dst{};
      if (!DatagramDst(m, dst)) continue;
      if (Tproxied(dst)) {
        const auto len = static_cast<std::size_t>(n);
        if (len <= room) {
          FromClient(index, from, dst, at, len);
        } else {
          Refuse(from, dst, len, room);  // larger than any UDP datagram: never seen
        }
        continue;
      }
      if (o_.dnsUpstream.ss_family == 0) continue;
      if (n > static_cast<ssize_t>(sizeof buf)) continue;
      std::memcpy(buf, at, static_cast<std::size_t>(n));
    }
    if (n < static_cast<ssize_t>(dns::kHeader) || n > static_cast<ssize_t>(sizeof buf) || (buf[2] & 0x80) != 0) continue;
    if (!QueryRedirected(from, m)) continue;
    bytesOut_ += static_cast<std::uint64_t>(n);
    if (queries_ >= o_.maxQueries) {
      // Refused at once: a client waiting out its own time-out helps nobody.
      std::uint8_t out[kMaxQuery + dns::kHeader];
      std::size_t m = dns::Answer(buf, static_cast<std::size_t>(n), dns::kServFail, false, out, sizeof out);
      (void)::sendto(listen_[index], out, m, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), flen);
      continue;
    }
    char name[256];
    bool local = o_.localDns.ss_family != 0 && dns::QueryName(buf, static_cast<std::size_t>(n), name, sizeof name) &&
                 Whitelisted(name);
    auto* c = Make<Conn>(local ? Conn::kDnsLocal : Conn::kDnsProxy);
    if (c != nullptr) {
      c->up = Make<Buf>();
      c->down = Make<Buf>();
    }
    if (c == nullptr || c->up == nullptr || c->down == nullptr) {
      Free(c);
      continue;
    }
    c->udpIndex = static_cast<std::uint8_t>(index);
    c->client = from;
    c->qlen = static_cast<std::uint16_t>(n);
    std::memcpy(c->up->d + kBuf - n, buf, static_cast<std::size_t>(n));
    c->deadline = now_ + o_.dnsTimeoutMs;
    c->next = head_;
    if (head_ != nullptr) head_->prev = c;
    head_ = c;
    ++queries_;
    if (!local) {
      socks5::TargetOf(o_.dnsUpstream, c->dst);
      StartUpstream(c, o_.upstream);
      continue;
    }
    socks5::TargetOf(o_.localDns, c->dst);
    c->state = Conn::kOpen;
    c->ufd = ::socket(o_.localDns.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->ufd < 0 || ::connect(c->ufd, reinterpret_cast<const sockaddr*>(&o_.localDns), LenOf(o_.localDns)) != 0) {
      Fail(c, "resolver", errno);
      continue;
    }
    (void)::send(c->ufd, c->query(), c->qlen, MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = reinterpret_cast<std::uint64_t>(c) | 1;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->ufd, &ev);
  }
}

}  // namespace ferrolane::relay

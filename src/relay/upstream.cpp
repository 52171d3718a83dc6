// The connection to the proxy that every kind of traffic opens: a TCP
// connection to the SOCKS5 proxy and its handshake, which asks the proxy to
// CONNECT a device's connection or DNS-over-TCP query, or to ASSOCIATE for
// its UDP; then each socket event goes to what its connection carries.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "relay/conn.h"
#include "relay/relay.h"
#include "relay/udp_wire.h"

namespace ferrolane::relay {

void Relay::StartUpstream(Conn* c, const sockaddr_storage& to) {
  c->hs = socks5::Client(o_.user[0] != '\0' || o_.pass[0] != '\0');
  c->state = Conn::kConnecting;
  if (c->kind == Conn::kTcp || c->kind == Conn::kUdp) c->deadline = now_ + o_.connectTimeoutMs;
  c->ufd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->ufd < 0) return Fail(c, "socket", errno);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<std::uint64_t>(c) | 1;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->ufd, &ev);
  if (::connect(c->ufd, reinterpret_cast<const sockaddr*>(&to), LenOf(to)) != 0 && errno != EINPROGRESS) {
    return Fail(c, "proxy connect", errno);
  }
}

void Relay::OnEvent(Conn* c, bool upstream, std::uint32_t ev) {
  const bool in = (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool out = (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  if (upstream) {
    c->uIn |= in;
    c->uOut |= out;
  } else {
    c->cIn |= in;
    c->cOut |= out;
  }
  if (c->kind == Conn::kDnsLocal) return DnsAnswer(c);
  if (c->kind == Conn::kUdp && c->state == Conn::kOpen) {
    // The control connection: the association lasts as long as it does.
    for (ssize_t n; c->uIn;) {
      n = ::recv(c->ufd, scratch_, kBuf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && WouldBlock(errno)) {
        c->uIn = false;
        return;
      }
      return Close(c);
    }
    return;
  }
  if (c->state == Conn::kConnecting) {
    if (!c->uOut) return;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(c->ufd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return Fail(c, "proxy connect", soErr);
    c->state = Conn::kHandshake;
    if (c->kind == Conn::kTcp || c->kind == Conn::kUdp) c->deadline = now_ + o_.connectTimeoutMs;
    std::size_t n = c->hs.Request(o_.user, o_.pass, c->dst, scratch_);
    if (!Send(c->ufd, c->uOut, c->up, scratch_, n)) return Fail(c, "proxy write", errno);
  }
  if (c->state == Conn::kHandshake) return Handshake(c);
  if (c->kind == Conn::kTcp) return Pump(c);
  DnsAnswer(c);
}

void Relay::Handshake(Conn* c) {
  for (;;) {
    if (!Flush(c->ufd, c->uOut, c->up)) return Fail(c, "proxy write", errno);
    if (!c->uIn) return;
    ssize_t n = ::recv(c->ufd, scratch_, kBuf, 0);
    if (n < 0) {
      if (WouldBlock(errno)) {
        c->uIn = false;
        return;
      }
      if (errno == EINTR) continue;
      return Fail(c, "proxy read", errno);
    }
    if (n == 0) return Fail(c, "proxy closed the connection during the handshake");
    if (c->asked) {
      AssociateReply(c, scratch_, static_cast<std::size_t>(n));
      if (c->state != Conn::kHandshake || c->dead) return;
      continue;
    }
    std::size_t used = 0;
    switch (c->hs.Feed(scratch_, static_cast<std::size_t>(n), used)) {
      case socks5::Client::Step::kSend: {
        std::uint8_t req[socks5::kMaxRequest];
        std::size_t m = c->hs.Request(o_.user, o_.pass, c->dst, req);
        if (c->kind == Conn::kUdp && req[0] == 5) {
          // The client would ask to CONNECT now (an authentication request
          // starts with 1): an association asks for UDP instead, and reads
          // the reply itself.
          m = udp::AssociateRequest(socks5::Target{}, req);
          c->asked = true;
        }
        if (!Send(c->ufd, c->uOut, c->up, req, m)) return Fail(c, "proxy write", errno);
        if (c->asked) {
          AssociateReply(c, scratch_ + used, static_cast<std::size_t>(n) - used);
          if (c->dead || c->state != Conn::kHandshake) return;
        }
        break;
      }
      case socks5::Client::Step::kNeedMore: break;
      case socks5::Client::Step::kFailed: return Fail(c, socks5::FaultText(c->hs.fault(), c->hs.code()));
      case socks5::Client::Step::kDone:
        c->state = Conn::kOpen;
        c->last = now_;
        if (c->kind == Conn::kTcp) {
          // What the destination already sent goes on to the client.
          if (static_cast<std::size_t>(n) > used &&
              !Send(c->cfd, c->cOut, c->down, scratch_ + used, static_cast<std::size_t>(n) - used)) {
            return Close(c);
          }
          bytesIn_ += static_cast<std::size_t>(n) - used;
          return Pump(c);
        }
        c->up->start = static_cast<std::uint32_t>(kBuf - 2 - c->qlen);
        c->up->end = kBuf;
        c->up->d[c->up->start] = static_cast<std::uint8_t>(c->qlen >> 8);
        c->up->d[c->up->start + 1] = static_cast<std::uint8_t>(c->qlen & 0xFF);
        return DnsAnswer(c);
    }
  }
}

}  // namespace ferrolane::relay

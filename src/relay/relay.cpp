#include "relay/relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "relay/conn.h"
#include "relay/dns_wire.h"
#include "relay/origin.h"
#include "relay/stats.h"

namespace ferrolane::relay {
namespace {

// From <linux/netfilter_ipv4.h> and <linux/netfilter_ipv6/ip6_tables.h>,
// whose other contents clash with the libc headers.
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;

// Event tags: listen_ indices are 0..3, then these; a Conn pointer (16-byte
// aligned) carries which of its sockets in its low bits.
constexpr std::uint64_t kWakeTag = 8;
constexpr std::uint64_t kStatsTag = 9;
constexpr std::uint64_t kUpstreamBit = 1, kProxyUdpBit = 2;
constexpr std::size_t kMaxQuery = 4096;
// Bytes asked of a socket in one splice into an empty pipe: what a pipe
// holds by default.
constexpr std::size_t kPipeTake = 64 * 1024;

std::int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void AddrText(const sockaddr_storage& a, char* out, std::size_t cap) {
  socks5::Target t;
  if (socks5::TargetOf(a, t)) {
    socks5::FormatTarget(t, out, cap);
  } else {
    std::snprintf(out, cap, "?");
  }
}

}  // namespace

bool OriginalDst(int fd, sockaddr_storage& out) {
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  out = sockaddr_storage{};
  socklen_t len = sizeof out;
  int rc = local.ss_family == AF_INET6 ? ::getsockopt(fd, SOL_IPV6, kIp6tSoOriginalDst, &out, &len)
                                       : ::getsockopt(fd, SOL_IP, kSoOriginalDst, &out, &len);
  // A connection made straight to our port names us; relaying it would loop.
  return rc == 0 && !SameAddr(out, local);
}

// Sends what fd takes now and keeps the rest in b (which has room for it).
// False on a failed send or when no buffer can be had.
bool Relay::Send(int fd, bool& out, Buf*& b, const std::uint8_t* p, std::size_t n) {
  std::size_t sent = 0;
  if (out && (b == nullptr || b->start == b->end)) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      sent = static_cast<std::size_t>(w);
    } else if (w < 0 && WouldBlock(errno)) {
      out = false;
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  if (sent == n) return true;
  if (b == nullptr && (b = Make<Buf>()) == nullptr) return false;
  std::memcpy(b->d + b->end, p + sent, n - sent);
  b->end += static_cast<std::uint32_t>(n - sent);
  return true;
}

// Sends what b holds; false on a failed send.
bool Relay::Flush(int fd, bool& out, Buf* b) {
  while (b != nullptr && b->start < b->end && out) {
    ssize_t w = ::send(fd, b->d + b->start, b->end - b->start, MSG_NOSIGNAL);
    if (w > 0) {
      b->start += static_cast<std::uint32_t>(w);
    } else if (w < 0 && WouldBlock(errno)) {
      out = false;
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  if (b != nullptr && b->start == b->end) b->start = b->end = 0;
  return true;
}

Relay::~Relay() {
  for (Conn* c = head_; c != nullptr;) {
    Conn* next = c->next;
    Close(c);
    Free(c);
    c = next;
  }
  for (int fd : listen_) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : raw_) {
    if (fd >= 0) ::close(fd);
  }
  if (stats_ >= 0) {
    ::close(stats_);
    // Unless an instance that replaced this one has put its own there.
    struct stat st{};
    if (::lstat(o_.stats, &st) == 0 && st.st_ino == statsIno_) ::unlink(o_.stats);
  }
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
  if (ep_ >= 0) ::close(ep_);
  if (ct_ >= 0) ::close(ct_);
  std::free(wl_);
  if (scratch_ != nullptr) ::munmap(scratch_, kBuf);
}

bool Relay::Listen(char* err, std::size_t cap) {
  // Mapped, not allocated: its pages cost nothing until the first bytes pass.
  void* m = ::mmap(nullptr, kBuf, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    std::snprintf(err, cap, "mmap: %s", std::strerror(errno));
    return false;
  }
  scratch_ = static_cast<std::uint8_t*>(m);
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::snprintf(err, cap, "epoll: %s", std::strerror(errno));
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_[0], &ev);

  const bool dns = o_.dnsUpstream.ss_family != 0;
  std::uint16_t port = o_.port;
  for (int i = 0; i < 4; ++i) {
    const bool v6 = (i & 1) != 0, udp = i >= 2;
    if (udp && !dns && !o_.udp) break;
    if (v6 && o_.loopbackOnly) continue;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (v6) continue;  // a kernel without IPv6
      std::snprintf(err, cap, "socket: %s", std::strerror(errno));
      return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An instance replacing another binds the port before the old one
    // leaves, so the port never stops answering; the scripts keep two
    // devices from sharing one.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage a{};
    // Each query's own destination, to ask conntrack where it was first sent.
    // With UDP carried, the same socket also takes the datagrams TPROXY
    // sends here; their own destination tells them from queries.
    if (udp) ::setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &one, sizeof one);
    if (udp && o_.udp &&
        ::setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one, sizeof one) != 0) {
      int e = errno;
      ::close(fd);
      std::snprintf(err, cap, "udp port %u: transparent socket: %s", port, std::strerror(e));
      return false;
    }
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      in.sin_addr.s_addr = htonl(o_.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), LenOf(a)) != 0 || (!udp && ::listen(fd, 128) != 0)) {
      int e = errno;
      ::close(fd);
      if (v6 && e == EADDRNOTAVAIL) continue;
      std::snprintf(err, cap, "%s port %u: %s", udp ? "udp" : "tcp", port, std::strerror(e));
      return false;
    }
    if (port == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
    }
    listen_[i] = fd;
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = static_cast<std::uint64_t>(i);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  port_ = port;
  if (o_.stats != nullptr && !ListenStats(err, cap)) return false;
  if (dns && o_.redirectedQuery == nullptr) {
    // Asked once now, so that a router where conntrack cannot be asked says
    // so at start rather than at every query.
    sockaddr_storage client = {}, local = {};
    auto& c4 = reinterpret_cast<sockaddr_in&>(client);
    auto& l4 = reinterpret_cast<sockaddr_in&>(local);
    c4.sin_family = l4.sin_family = AF_INET;
    c4.sin_addr.s_addr = l4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l4.sin_port = htons(port);
    int e = 0;
    std::uint8_t buf[512];  // not the scratch buffer, whose pages an idle instance never touches
    ct_ = OpenConntrack();
    if (ct_ < 0) e = errno;
    if (ct_ >= 0 && AskOrigin(ct_, ++ctSeq_, client, local, buf, sizeof buf, e) == Origin::kUnknown) {
      ::close(ct_);
      ct_ = -1;
    }
    if (ct_ < 0) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "cannot ask conntrack where DNS queries were sent (%s): only the firewall keeps other hosts "
                    "from using this port",
                    std::strerror(e));
      Emit(line);
    }
  }
  return true;
}

// The traffic figures, answered to whoever connects: a socket only its owner
// may use. A socket left at the path by an instance that did not end
// cleanly is replaced.
bool Relay::ListenStats(char* err, std::size_t cap) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(o_.stats) >= sizeof a.sun_path) {
    std::snprintf(err, cap, "%s: path too long for a socket", o_.stats);
    return false;
  }
  std::strcpy(a.sun_path, o_.stats);
  struct stat st{};
  if (::lstat(o_.stats, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(o_.stats);
  stats_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  mode_t old = ::umask(077);
  int rc = stats_ < 0 ? -1 : ::bind(stats_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::chmod(o_.stats, 0600) != 0 || ::listen(stats_, 16) != 0 || ::lstat(o_.stats, &st) != 0) {
    std::snprintf(err, cap, "%s: %s", o_.stats, std::strerror(errno));
    if (stats_ >= 0) ::close(stats_);
    stats_ = -1;
    return false;
  }
  statsIno_ = st.st_ino;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStatsTag;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, stats_, &ev);
  return true;
}

void Relay::AnswerStats() {
  for (;;) {
    int fd = ::accept4(stats_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    Stats s;
    s.bytesOut = bytesOut_;
    s.bytesIn = bytesIn_;
    s.connections = static_cast<std::uint64_t>(live_);
    s.udpAssociations = static_cast<std::uint64_t>(udp_);
    char line[160];
    std::size_t n = FormatStats(s, line, sizeof line);
    (void)!::send(fd, line, n, MSG_NOSIGNAL);  // a fresh socket's buffer takes a short line whole
    ::close(fd);
  }
}

void Relay::Stop() {
  stop_ = 1;
  char b = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
}

void Relay::Run() {
  epoll_event evs[64];
  Conn* graveyard = nullptr;
  now_ = Now();
  lastSweep_ = now_;
  while (stop_ == 0) {
    // The sweep serves time-outs and held log lines; without either, the
    // loop sleeps until something arrives.
    int n = ::epoll_wait(ep_, evs, 64, head_ != nullptr || throttle_.Holding() ? 1000 : -1);
    now_ = Now();
    for (int i = 0; i < n && stop_ == 0; ++i) {
      std::uint64_t tag = evs[i].data.u64;
      if (tag < 4) {
        if (tag < 2) {
          Accept(listen_[tag]);
        } else {
          ReadDatagrams(static_cast<int>(tag));
        }
      } else if (tag == kStatsTag) {
        AnswerStats();
      } else if (tag != kWakeTag) {
        auto* c = reinterpret_cast<Conn*>(tag & ~std::uint64_t{15});
        if (c->dead) continue;
        if ((tag & kProxyUdpBit) != 0) {
          FromProxy(c);
        } else {
          OnEvent(c, (tag & kUpstreamBit) != 0, evs[i].events);
        }
      }
    }
    if (now_ - lastSweep_ >= 1000) {
      lastSweep_ = now_;
      Sweep();
    }
    // Closed connections are freed only here: a later event of the same
    // batch may still name them.
    for (Conn* c = head_; c != nullptr;) {
      Conn* next = c->next;
      if (c->dead) {
        if (c->prev != nullptr) c->prev->next = c->next; else head_ = c->next;
        if (c->next != nullptr) c->next->prev = c->prev;
        c->next = graveyard;
        graveyard = c;
        if (c == lastAssoc_) lastAssoc_ = nullptr;
      }
      c = next;
    }
    while (graveyard != nullptr) {
      Conn* c = graveyard;
      graveyard = c->next;
      Free(c);
    }
  }
}

void Relay::Log(const Conn* c, const char* reason, int err) {
  LogLine(c->kind == Conn::kTcp ? c->cfd : -1, c->client, c->dst, reason, err, c->kind == Conn::kUdp ? "udp " : "dns query ");
}

std::int64_t Relay::Now() const { return o_.clock != nullptr ? o_.clock() : NowMs(); }

// One line per failed connection: client, destination, reason; at most one
// of a reason every 10 s (see LogThrottle). The credentials never reach it.
void Relay::LogLine(int cfd, const sockaddr_storage& client, const socks5::Target& dst, const char* reason, int err,
                    const char* kind) {
  std::uint32_t left = 0;
  if (!throttle_.Allow(reason, now_, left)) return;
  char from[64] = "?", to[64] = "?", line[360];
  if (cfd >= 0) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(cfd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) AddrText(peer, from, sizeof from);
  } else {
    AddrText(client, from, sizeof from);
  }
  if (dst.atyp != 0) socks5::FormatTarget(dst, to, sizeof to);
  const char* what = cfd >= 0 ? "" : kind;
  int n = std::snprintf(line, sizeof line, "%s%s -> %s: %s", what, from, to, reason);
  if (n > 0 && err != 0 && static_cast<std::size_t>(n) < sizeof line) {
    n += std::snprintf(line + n, sizeof line - n, ": %s", std::strerror(err));
  }
  if (n > 0 && left > 0 && static_cast<std::size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - n, " (%u more left out)", left);
  }
  if (n > 0) Emit(line);
}

void Relay::Emit(const char* line) {
  if (o_.syslog) {
    ::syslog(LOG_WARNING, "%s", line);
    return;
  }
  char out[512];
  int n = std::snprintf(out, sizeof out, "ferrolane-relay[%s]: %s\n", o_.name, line);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) >= sizeof out) {  // cut short, but still a whole line
    n = sizeof out - 1;
    out[n - 1] = '\n';
  }
  (void)!::write(2, out, static_cast<std::size_t>(n));
}

void Relay::Accept(int lfd) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // drained, or out of descriptors: the next arrival retries
    }
    sockaddr_storage dst{};
    socks5::Target target;
    const char* refusal = nullptr;
    if (!(o_.originalDst != nullptr ? o_.originalDst : OriginalDst)(fd, dst) || !socks5::TargetOf(dst, target)) {
      refusal = "not a redirected connection";
    } else if (live_ >= o_.maxConns) {
      refusal = "too many connections";
    }
    auto* c = refusal == nullptr ? Make<Conn>(Conn::kTcp) : nullptr;
    if (c == nullptr) {
      LogLine(fd, dst, target, refusal != nullptr ? refusal : "out of memory", 0);
      ResetClose(fd);
      continue;
    }
    c->cfd = fd;
    c->dst = target;
    // DNS over TCP goes where the device's UDP queries go.
    if (o_.dnsUpstream.ss_family != 0 && c->dst.port == 53) socks5::TargetOf(o_.dnsUpstream, c->dst);
    c->next = head_;
    if (head_ != nullptr) head_->prev = c;
    head_ = c;
    ++live_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = reinterpret_cast<std::uint64_t>(c);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    StartUpstream(c, o_.upstream);
  }
}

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

// Moves bytes both ways until neither side can make progress, passing each
// side's end of stream on as a half-close. Bytes are spliced from one socket
// into the direction's pipe and from there into the other socket, and
// nothing more is read from a side until its pipe has been emptied: with an
// empty pipe, a splice that would block means the socket has nothing, which
// edge-triggered readiness needs to know. A direction without a pipe (out of
// descriptors) copies through the shared scratch buffer instead, keeping only
// what the receiver cannot take yet.
void Relay::Pump(Conn* c) {
  struct Dir {
    int from, to;
    bool &in, &out, &eof, &shut;
    Buf*& b;
    Pipe& p;
    std::uint64_t& count;
  } dirs[2] = {{c->cfd, c->ufd, c->cIn, c->uOut, c->cEof, c->uShut, c->up, c->upPipe, bytesOut_},
               {c->ufd, c->cfd, c->uIn, c->cOut, c->uEof, c->cShut, c->down, c->downPipe, bytesIn_}};
  constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool progress = true;
  while (progress) {
    progress = false;
    for (Dir& d : dirs) {
      if (d.b != nullptr && d.b->start < d.b->end) {
        std::uint32_t before = d.b->end - d.b->start;
        if (!Flush(d.to, d.out, d.b)) return Reset(c);  // a reset: nothing more can pass
        if (d.b->end - d.b->start != before) progress = true;
        if (d.b->start < d.b->end) continue;
      }
      while (d.p.held > 0 && d.out) {
        ssize_t w = ::splice(d.p.r, nullptr, d.to, nullptr, d.p.held, kSpliceFlags);
        if (w > 0) {
          d.p.held -= static_cast<std::uint32_t>(w);
          progress = true;
        } else if (w < 0 && WouldBlock(errno)) {
          d.out = false;
        } else if (w == 0 || errno != EINTR) {
          return Reset(c);
        }
      }
      if (d.p.held > 0) continue;
      if (!d.eof && d.in && d.p.r < 0 && !d.p.failed && !o_.copyOnly) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
          d.p.r = fds[0];
          d.p.w = fds[1];
        } else {
          d.p.failed = true;
        }
      }
      if (!d.eof && d.in && d.p.r >= 0) {
        ssize_t n = ::splice(d.from, nullptr, d.p.w, nullptr, kPipeTake, kSpliceFlags);
        if (n > 0) {
          d.p.held = static_cast<std::uint32_t>(n);
          d.count += static_cast<std::uint64_t>(n);
          progress = true;
          continue;  // out through the pipe on the next pass
        }
        if (n == 0) {
          d.eof = true;
          progress = true;
        } else if (WouldBlock(errno)) {
          d.in = false;
        } else if (errno != EINTR) {
          return Reset(c);
        }
      } else if (!d.eof && d.in) {
        ssize_t n = ::recv(d.from, scratch_, kBuf, 0);
        if (n > 0) {
          d.count += static_cast<std::uint64_t>(n);
          if (!Send(d.to, d.out, d.b, scratch_, static_cast<std::size_t>(n))) return Reset(c);
          progress = true;
        } else if (n == 0) {
          d.eof = true;
          progress = true;
        } else if (WouldBlock(errno)) {
          d.in = false;
        } else if (errno != EINTR) {
          return Reset(c);
        }
      }
      if (d.eof && (d.b == nullptr || d.b->start == d.b->end) && d.p.held == 0 && !d.shut) {
        ::shutdown(d.to, SHUT_WR);
        d.shut = true;
      }
    }
    if (progress) c->last = now_;
  }
  if (c->cShut && c->uShut) Close(c);
}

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
  const std::size_t room = o_.udp ? kBuf - udp::kMaxHeader : sizeof buf;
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
      sockaddr_storage dst{};
      if (!DatagramDst(m, dst)) continue;
      if (Tproxied(dst)) {
        if (n <= static_cast<ssize_t>(room)) FromClient(index, from, dst, at, static_cast<std::size_t>(n));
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

bool Relay::Whitelisted(const char* name) {
  if (o_.whitelist == nullptr) return false;
  if (wlChecked_ < 0 || now_ - wlChecked_ >= 1000) {
    wlChecked_ = now_;
    struct stat st{};
    std::int64_t stamp = -2;
    if (::stat(o_.whitelist, &st) == 0) {
      stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec + st.st_size;
    }
    if (stamp != wlStamp_) {
      wlStamp_ = stamp;
      std::free(wl_);
      wl_ = nullptr;
      wlLen_ = 0;
      int fd = stamp != -2 ? ::open(o_.whitelist, O_RDONLY | O_CLOEXEC) : -1;
      std::size_t size = static_cast<std::size_t>(st.st_size);
      if (fd >= 0 && (wl_ = static_cast<char*>(std::malloc(size + 1))) != nullptr) {
        for (ssize_t got; wlLen_ < size && (got = ::read(fd, wl_ + wlLen_, size - wlLen_)) > 0;) {
          wlLen_ += static_cast<std::size_t>(got);
        }
        for (std::size_t i = 0; i < wlLen_; ++i) {
          if (wl_[i] == '\n' || wl_[i] == '\r') wl_[i] = '\0';
        }
        wl_[wlLen_] = '\0';
      }
      if (fd >= 0) ::close(fd);
    }
  }
  for (std::size_t i = 0; i < wlLen_; i += std::strlen(wl_ + i) + 1) {
    if (wl_[i] != '\0' && ::strcasecmp(wl_ + i, name) == 0) return true;
  }
  return false;
}

void Relay::Fail(Conn* c, const char* reason, int err) {
  if (c->kind == Conn::kUdp) return UdpRefused(c, reason, err);
  Log(c, reason, err);
  if (c->kind == Conn::kTcp) return Reset(c);
  ServFail(c);
}

// A connection that cannot be carried ends with a reset, not an orderly
// close: the client learns at once that its destination is out of reach
// (a dual-stack one tries its other address), where a close would look like
// an answer of no bytes.
void Relay::ResetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void Relay::Reset(Conn* c) {
  if (c->dead) return;
  if (c->cfd >= 0) {
    ResetClose(c->cfd);
    c->cfd = -1;
  }
  Close(c);
}

void Relay::Close(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  if (c->cfd >= 0) ::close(c->cfd);
  if (c->ufd >= 0) ::close(c->ufd);
  c->cfd = c->ufd = -1;
  c->upPipe.Close();  // a UDP association's sockets too
  c->downPipe.Close();
  if (c->kind == Conn::kTcp) {
    --live_;
  } else if (c->kind == Conn::kUdp) {
    --udp_;
  } else {
    --queries_;
  }
}

void Relay::Sweep() {
  std::uint32_t left = 0;
  for (const char* kind; (kind = throttle_.Due(now_, left)) != nullptr;) {
    char line[160];
    std::snprintf(line, sizeof line, "%s: %u more left out", kind, left);
    Emit(line);
  }
  for (Conn* c = head_; c != nullptr; c = c->next) {
    if (c->dead) continue;
    if (c->kind == Conn::kTcp && c->state == Conn::kOpen) {
      if (now_ - c->last >= o_.idleTimeoutMs) Close(c);
    } else if (c->kind == Conn::kUdp && c->state == Conn::kOpen) {
      if (now_ - c->last >= o_.udpIdleTimeoutMs) Close(c);
    } else if (now_ >= c->deadline) {
      Fail(c, c->kind == Conn::kDnsProxy || c->kind == Conn::kDnsLocal ? "no answer in time"
              : c->state == Conn::kConnecting ? "proxy connect timed out" : "proxy handshake timed out");
    }
  }
}

}  // namespace ferrolane::relay

// The event loop of one relay: its listening sockets, the dispatch of each
// event to the connection it names, the once-a-second sweep of time-outs and
// held log lines, and what every kind of connection shares (buffered sends,
// failure and close). The kinds themselves: tcp_relay.cpp, upstream.cpp (the
// connection to the proxy), dns_forward.cpp, udp_relay.cpp.
#include "relay/relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/conn.h"
#include "relay/origin.h"

namespace ferrolane::relay {
namespace {

std::int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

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
  if (scratch_ != nullptr) ::munmap(scratch_, kScratch);
}

bool Relay::Listen(char* err, std::size_t cap) {
  // Mapped, not allocated: its pages cost nothing until the first bytes pass.
  void* m = ::mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
    // A large datagram's pages go back at once: an instance keeps the
    // memory of an idle one however large the datagrams it carried.
    if (scratchGrown_) {
      scratchGrown_ = false;
      ::madvise(scratch_ + kBuf, kScratch - kBuf, MADV_DONTNEED);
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

std::int64_t Relay::Now() const { return o_.clock != nullptr ? o_.clock() : NowMs(); }

void Relay::Fail(Conn* c, const char* reason, int err) {
  if (c->kind == Conn::kUdp) return UdpRefused(c, reason, err);
  Log(c, reason, err);
  if (c->kind == Conn::kTcp) return Reset(c);
  ServFail(c);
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
    DropSpill(c);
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

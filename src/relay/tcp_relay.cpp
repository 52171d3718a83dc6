// TCP of the device: a redirected connection is accepted, carried to its
// original destination through the proxy (upstream.cpp), then pumped both
// ways until both sides have ended; one that cannot be carried is reset.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay/conn.h"
#include "relay/origin.h"
#include "relay/relay.h"

namespace ferrolane::relay {
namespace {

// From <linux/netfilter_ipv4.h> and <linux/netfilter_ipv6/ip6_tables.h>,
// whose other contents clash with the libc headers.
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;

// Bytes asked of a socket in one splice into an empty pipe: what a pipe
// holds by default.
constexpr std::size_t kPipeTake = 64 * 1024;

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

}  // namespace ferrolane::relay

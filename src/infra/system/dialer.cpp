// The dialer: lookups on a thread of their own, connects and reads and
// writes that poll with the context's wake-up pipe beside the socket.
#include "infra/system/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/net/hostport.h"

namespace ferrolane::system {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A failed socket call; a refused connection says so in its kind.
Error ErrnoError(const std::string& prefix, int err) {
  return Error::New(prefix + ErrnoText(err), err == ECONNREFUSED ? ErrorKind::kRefused : ErrorKind::kGeneric);
}

Error TimedOut(const std::string& prefix) { return Error::New(prefix + "i/o timeout", ErrorKind::kTimeout); }

enum class Wait { kReady, kTimeout, kCanceled };

// Waits until fd has an event, the deadline passes or the context ends. The waker's byte is not
// read here, so after a cancellation a later poll with the same waker wakes at once too.
Wait WaitFd(int fd, short events, std::optional<Clock::time_point> deadline, const Waker& waker) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Wait::kTimeout;
      // Rounds up: 0.3 ms left becomes 1, where rounding down to 0 would make poll return at once
      // and spin until the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kReady;  // the next call reports the failure
    }
    // Cancellation wins when both descriptors are ready. An error or hang-up on fd also counts as
    // ready, and the following socket call reports it. If neither is set, poll timed out and the
    // loop checks the clock again.
    if (fds[1].revents != 0) return Wait::kCanceled;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

std::vector<Addr> ToAddrs(const addrinfo* res) {
  std::vector<Addr> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

std::string LookupErrorText(int rc, int sysErr) {
  if (rc == EAI_NONAME) return "no such host";
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return "no such host";
#endif
  if (rc == EAI_SYSTEM) return ErrnoText(sysErr);
  return gai_strerror(rc);
}

// Shared between the lookup thread and the caller under mu; shared ownership keeps it alive for a
// thread that outlasts the wait.
struct LookupJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sysErr = 0;
  std::vector<Addr> addrs;
};

void RunLookup(LookupJob& job, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Saved at once, because later calls may change errno; it is used only with EAI_SYSTEM.
  int sysErr = errno;
  std::vector<Addr> addrs = rc == 0 ? ToAddrs(res) : std::vector<Addr>{};
  if (res != nullptr) ::freeaddrinfo(res);
  {
    // The results and done are set under one lock, so a waiter that sees done sees them complete.
    std::lock_guard lock(job.mu);
    job.rc = rc;
    job.sysErr = sysErr;
    job.addrs = std::move(addrs);
    job.done = true;
  }
  job.cv.notify_all();
}

std::string AddrText(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&a.ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  return JoinHostPort(buf, ntohs(sin6->sin6_port));
}

// The lookup passes no service, so its addresses come without a port and need this before
// connecting.
void SetPort(Addr& a, int port) {
  if (a.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
}

}  // namespace

Waker::Waker(const Context& ctx) : ctx_(ctx) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    r_ = p[0];
    w_ = p[1];
    // Turns the end of the context into a readable pipe, which poll can watch beside a socket. The
    // pipe is non-blocking so that the write cannot hang the thread running the callback.
    hook_ = ctx.OnDone([w = w_] {
      char b = 1;
      (void)!::write(w, &b, 1);
    });
  }
}

Waker::~Waker() {
  // The hook goes first, or a late callback could write to a closed descriptor number.
  hook_.Reset();
  if (r_ >= 0) ::close(r_);
  if (w_ >= 0) ::close(w_);
}

// The system resolver cannot be interrupted, so a name is looked up on a
// thread of its own that the caller stops waiting for when ctx ends.
Result<std::vector<Addr>> Lookup(const Context& ctx, const std::string& host,
                                 std::optional<Clock::time_point> deadline) {
  // A literal address is settled here without a resolver query or a thread.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    auto addrs = ToAddrs(res);
    ::freeaddrinfo(res);
    return {std::move(addrs), {}};
  }

  auto job = std::make_shared<LookupJob>();
  try {
    std::thread([job, host] { RunLookup(*job, host); }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the lookup runs in place, and done is set before the wait below
    // begins.
    RunLookup(*job, host);
  }
  // Taking the mutex keeps the wake-up from falling between the waiter's check and its sleep,
  // where it would be lost. The hook is declared before the lock below, so on return the lock is
  // released first and a callback waiting for the mutex can finish.
  ContextHook hook = ctx.OnDone([job] {
    std::lock_guard lock(job->mu);
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  auto ready = [&] { return job->done || ctx.Done(); };
  if (deadline) {
    job->cv.wait_until(lock, *deadline, ready);
  } else {
    job->cv.wait(lock, ready);
  }
  std::string prefix = "lookup " + host + ": ";
  // A finished lookup is used even if the context ended meanwhile; otherwise the context's error
  // goes before the timeout.
  if (!job->done) {
    if (Error e = ctx.Err()) return {{}, Error::Wrap(prefix, e)};
    return {{}, TimedOut(prefix)};
  }
  if (job->rc != 0) return {{}, Error::New(prefix + LookupErrorText(job->rc, job->sysErr))};
  if (job->addrs.empty()) return {{}, Error::New(prefix + "no such host")};
  return {std::move(job->addrs), {}};
}

// The IPv4 address of a resolver answer, also when written in IPv6-mapped form.
std::optional<std::string> IPv4Of(const Addr& a) {
  in_addr v4{};
  if (a.ss.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr;
  } else if (a.ss.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    std::memcpy(&v4, v6.s6_addr + 12, 4);
  } else {
    return std::nullopt;
  }
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  return std::string(buf);
}

TcpConn::~TcpConn() {
  if (fd >= 0) ::close(fd);
}

// Sends first and waits only when the socket cannot take more. After an error, part of data may
// already have been sent.
Error TcpConn::WriteAll(std::string_view data, const Waker& waker) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ErrnoError("write tcp " + remote + ": ", errno);
    }
    if (Error e = WaitIO(POLLOUT, "write", waker)) return e;
  }
  return {};
}

// Returns as soon as some bytes arrive, possibly fewer than n. n must be above 0, since recv also
// gives 0 for an empty buffer, which reads as EOF here.
Result<std::size_t> TcpConn::ReadOnce(unsigned char* buf, std::size_t n, const Waker& waker) {
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got > 0) return {static_cast<std::size_t>(got), {}};
    if (got == 0) return {0, Error::New("EOF")};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, ErrnoError("read tcp " + remote + ": ", errno)};
    }
    if (Error e = WaitIO(POLLIN, "read", waker)) return {0, e};
  }
}

Error TcpConn::WaitIO(short events, const char* op, const Waker& waker) {
  std::string prefix = std::string(op) + " tcp " + remote + ": ";
  switch (WaitFd(fd, events, deadline, waker)) {
    case Wait::kReady: return {};
    case Wait::kTimeout: return TimedOut(prefix);
    case Wait::kCanceled: return Error::Wrap(prefix, waker.Err());
  }
  return {};
}

// Connects to host:port, trying the host's addresses in order within limit.
Error Dial(const Context& ctx, const Waker& waker, const std::string& host, std::int64_t port,
           std::chrono::nanoseconds limit, TcpConn& conn) {
  if (port < 0 || port > 65535) return Error::New("dial tcp: address " + std::to_string(port) + ": invalid port");
  // One deadline covers the lookup and the connection attempts together, so a slow first address
  // leaves less time for the others.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  auto [addrs, lerr] = Lookup(ctx, host, deadline);
  if (lerr) return Error::Wrap("dial tcp: ", lerr);

  Error first;
  for (Addr& a : addrs) {
    SetPort(a, static_cast<int>(port));
    std::string remote = AddrText(a);
    std::string prefix = "dial tcp " + remote + ": ";
    int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = Error::New(prefix + "socket: " + ErrnoText(errno));
      continue;
    }
    // Owns fd during the attempt, so a failed one closes it on the way out.
    TcpConn attempt;
    attempt.fd = fd;
    Error err;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
      if (errno != EINPROGRESS) {
        err = ErrnoError(prefix + "connect: ", errno);
      } else {
        // Timeout and cancellation end the whole dial, as they would stop a further address as
        // well; other failures move on to the next.
        switch (WaitFd(fd, POLLOUT, deadline, waker)) {
          case Wait::kTimeout: return TimedOut(prefix);
          case Wait::kCanceled: return Error::Wrap(prefix, waker.Err());
          case Wait::kReady: break;
        }
        // Writable only means that the attempt ended; SO_ERROR tells whether it succeeded, with 0
        // for success.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        if (soErr != 0) err = ErrnoError(prefix + "connect: ", soErr);
      }
    }
    if (!err) {
      // Ownership moves to conn; -1 keeps attempt's destructor from closing the descriptor. conn
      // must not hold one already, as it is overwritten unclosed. Its deadline is left to the
      // caller.
      conn.fd = attempt.fd;
      attempt.fd = -1;
      conn.remote = remote;
      return {};
    }
    // The first failure is reported: if one address is refused and the next unreachable, the
    // caller sees the refusal.
    if (!first) first = err;
  }
  return first;
}

// Only the outcome counts: conn closes the connection on return.
Error DialCheck(const Context& ctx, const std::string& host, std::int64_t port, std::chrono::nanoseconds limit) {
  Waker waker(ctx);
  TcpConn conn;
  return Dial(ctx, waker, host, port, limit, conn);
}

}  // namespace ferrolane::system

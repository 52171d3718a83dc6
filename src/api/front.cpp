// The front's event loop (listener, sockets, workers' wake-up and the
// sweep), binding and shutdown; connections, workers and the wire format
// live in front_conns, front_workers and front_wire.
#include "api/front.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "api/front_conns.h"
#include "api/front_wire.h"
#include "api/front_workers.h"

namespace ferrolane::api {

const char* Describe(FrontEvent e) {
  switch (e) {
    case FrontEvent::kTooManyConnections: return "connection refused: too many open connections";
    case FrontEvent::kTooManyFromClient: return "connection refused: too many connections from this client";
    case FrontEvent::kSlowRequest: return "connection cut off: request not received in time";
    case FrontEvent::kSlowReader: return "connection cut off: answer not read in time";
    case FrontEvent::kBadHead: return "request refused: malformed request head";
    case FrontEvent::kHeadTooLarge: return "request refused: request head too large";
    case FrontEvent::kBodyTooLarge: return "request refused: request body too large";
  }
  return "";
}

std::string ClientHost(const std::string& ip) {
  in6_addr a{};
  if (inet_pton(AF_INET6, ip.c_str(), &a) != 1) return ip;
  std::fill(a.s6_addr + 8, a.s6_addr + 16, 0);
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return std::string(buf) + "/64";
}

namespace {

using front_internal::Done;
using front_internal::kListenID;
using front_internal::kWakeID;
using front_internal::PeerOf;

// How often the loop looks for connections past their time, on the steady
// clock: a simulated clock's time is looked at as often.
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
using Tick = std::chrono::steady_clock;

}  // namespace

// The event loop: one thread waits on the listener, the connections' sockets
// and the workers' wake-up, and hands each event to the connections.
struct Front::Impl {
  FrontLimits limits;
  FrontHooks hooks;
  std::shared_ptr<Clock> clock;

  int listenFD = -1;
  int epfd = -1;
  int wakeFD = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // Shutdown called
  bool forced = false;    // in-flight requests cancelled
  bool serving = false;
  bool served = false;

  front_internal::FrontWorkers workers;
  // Owned by the event thread.
  front_internal::FrontConnections connections;
  bool listening = false;

  Impl(FrontLimits l, FrontHooks h, std::shared_ptr<Clock> c)
      : limits(l),
        hooks(std::move(h)),
        clock(std::move(c)),
        epfd(epoll_create1(EPOLL_CLOEXEC)),
        wakeFD(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        workers(limits, hooks, [this] { Wake(); }),
        connections(limits, hooks, epfd, workers, *clock, [this] { return Stopping(); }) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeID;
    epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFD, &ev);
  }

  ~Impl() {
    workers.Stop();
    if (listenFD >= 0) close(listenFD);
    close(epfd);
    close(wakeFD);
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!write(wakeFD, &one, sizeof one);
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void StopListening() {
    epoll_ctl(epfd, EPOLL_CTL_DEL, listenFD, nullptr);
    listening = false;
  }

  void Sweep(bool stopping) {
    connections.Sweep(stopping);
    if (!listening && !stopping && listenFD >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenID;
      listening = epoll_ctl(epfd, EPOLL_CTL_ADD, listenFD, &ev) == 0;
    }
  }

  void Loop() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenID;
    listening = epoll_ctl(epfd, EPOLL_CTL_ADD, listenFD, &ev) == 0;
    auto nextSweep = Tick::now() + kSweepEvery;
    bool stopSeen = false;
    epoll_event events[64];
    for (;;) {
      if (!stopSeen && Stopping()) {
        stopSeen = true;
        if (listenFD >= 0) {
          epoll_ctl(epfd, EPOLL_CTL_DEL, listenFD, nullptr);
          close(listenFD);
          listenFD = -1;
          listening = false;
        }
        Sweep(true);
      }
      if (stopSeen) {
        bool forcedNow;
        {
          std::lock_guard lock(mu);
          forcedNow = forced;
        }
        if (!connections.Working(forcedNow)) break;
      }
      const auto now = Tick::now();
      if (now >= nextSweep) {
        Sweep(stopSeen);
        nextSweep = now + kSweepEvery;
      }
      // Nothing open and the listener watched: nothing to sweep, so sleep
      // until a connection or a wake-up instead of ten times a second.
      int timeout = connections.Empty() && listening && !stopSeen
                        ? -1
                        : static_cast<int>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - now).count()) + 1;
      int n = epoll_wait(epfd, events, 64, timeout);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeID) {
          std::uint64_t v;
          (void)!read(wakeFD, &v, sizeof v);
          std::deque<Done> ready = workers.TakeDone();
          for (Done& d : ready) connections.Finished(d);
        } else if (id == kListenID) {
          if (listenFD >= 0 && !connections.Accept(listenFD)) StopListening();
        } else {
          connections.Event(id, events[i].events);
        }
      }
    }
    // Whatever is still open (answers being written to slow readers) ends.
    connections.CloseIdle();
  }
};

Front::Front(FrontLimits limits, FrontHooks hooks, std::shared_ptr<Clock> clock)
    : impl_(std::make_unique<Impl>(limits, std::move(hooks), std::move(clock))) {}

Front::~Front() = default;

std::size_t Front::OpenConnections() const { return impl_->connections.Open(); }

Result<int> Front::Bind(const std::string& host, int port) {
  // An empty host means every local address: IPv6 and, through mapped
  // addresses, IPv4; hosts without IPv6 fall back to IPv4 alone.
  std::vector<std::string> candidates =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{host};
  int err = 0;
  for (const auto& h : candidates) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
      err = EADDRNOTAVAIL;
      continue;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      freeaddrinfo(res);
      continue;
    }
    int one = 1;
    int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, impl_->limits.backlog) != 0) {
      err = errno;
      close(fd);
      freeaddrinfo(res);
      if (err == EADDRINUSE || err == EACCES) break;
      continue;
    }
    freeaddrinfo(res);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string ip;
    int bound = 0;
    PeerOf(sa, ip, bound);
    impl_->listenFD = fd;
    return {bound, {}};
  }
  std::string why = err != 0 ? std::strerror(err) : "cannot bind";
  return {-1, Error::New("listen tcp " + JoinHostPort(host, port) + ": bind: " + why)};
}

Error Front::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
    if (impl_->listenFD < 0) return Error::New("accept: not bound");
    impl_->serving = true;
  }
  impl_->workers.Start();
  impl_->Loop();
  std::lock_guard lock(impl_->mu);
  impl_->served = true;
  impl_->cv.notify_all();
  return {};
}

Error Front::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    if (!impl_->serving) return {};
  }
  impl_->Wake();
  auto hook = ctx.OnDone([this] {
    std::lock_guard l(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->served || ctx.Done(); });
  if (impl_->served) return {};
  // Out of time: the requests still in progress are cancelled, and their
  // answers are not waited for.
  impl_->forced = true;
  lock.unlock();
  impl_->Wake();
  return ctx.Err();
}

}  // namespace ferrolane::api

#include "api/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/request_reader.h"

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

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWakeID = 0;
constexpr std::uint64_t kListenID = 1;
// After an answer that closes the connection, what the client still sends is
// read and dropped for a while, so that the close does not reset the
// connection before the client has read the answer. Clients that write a
// whole refused body before reading (most do) need all of it taken: a few
// times the 1 MiB body limit, and never more than the time allows.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 8 << 20;
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
// After a request with a body at least this large, freed memory is handed
// back to the system: glibc keeps it otherwise, and a burst of large bodies
// would stay in the daemon's resident size for good. musl has no
// malloc_trim; its allocator maps large blocks apart and unmaps them when
// they are freed.
constexpr std::size_t kTrimAfterBody = 64 << 10;

void GiveBackMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// An answer on its way out: the head, followed by the body in the same
// string unless a cache shares it, in which case it is sent from there.
struct Outgoing {
  std::string bytes;
  std::shared_ptr<const std::string> shared;
  std::size_t Size() const { return bytes.size() + (shared ? shared->size() : 0); }
};

Outgoing Serialize(const Writer& w, bool headRequest, bool close) {
  const std::size_t length = w.Content().size();
  Outgoing o;
  std::string& out = o.bytes;
  out.reserve(160 + (w.sharedBody ? 0 : length));
  out += "HTTP/1.1 " + std::to_string(w.status) + " " + Reason(w.status) + "\r\n";
  for (const auto& [k, v] : w.headers) {
    if (k == "Content-Length" || k == "Connection") continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headRequest && w.sharedBody) {
    o.shared = w.sharedBody;
  } else if (!headRequest) {
    out += w.body;
  }
  return o;
}

void PeerOf(const sockaddr_storage& sa, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    }
    port = ntohs(in6.sin6_port);
  }
  ip = buf;
}

// kQueued: read whole, waiting until its client host has fewer requests
// with the workers.
enum class Phase { kReading, kQueued, kWorking, kWriting, kDraining };

struct Conn {
  explicit Conn(const FrontLimits& limits) : reader(limits) {}

  int fd = -1;
  std::string ip;
  std::string host;  // ClientHost(ip)
  int port = 0;
  std::uint64_t id = 0;
  Phase phase = Phase::kReading;
  std::string in;
  RequestReader reader;
  // Of the request being answered.
  bool keepAlive = true;
  bool headRequest = false;
  // Timers: the request's deadline runs from its first byte.
  bool started = false;
  Clock::time_point deadline;
  // While queued and working: watching for the client's hang-up.
  CancelFunc cancel;
  bool watching = false;
  bool slow = false;
  std::unique_ptr<Request> queued;
  // Writing.
  Outgoing out;
  std::size_t outOff = 0;
  bool closeAfter = false;
  std::size_t drained = 0;

  std::string Peer() const { return JoinHostPort(ip, port); }
};

struct Job {
  std::uint64_t conn;
  std::unique_ptr<Request> req;
  bool slow = false;
};

// What one client host holds.
struct Host {
  std::size_t conns = 0;
  std::size_t working = 0;
  std::deque<std::uint64_t> waiting;  // queued connections, oldest first
};

struct Done {
  std::uint64_t conn;
  Outgoing out;
  bool close;
};

}  // namespace

struct Front::Impl {
  FrontLimits limits;
  FrontHooks hooks;

  int listenFD = -1;
  int epfd = -1;
  int wakeFD = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // Shutdown called
  bool forced = false;    // in-flight requests cancelled
  bool serving = false;
  bool served = false;

  // Worker pool. Slow jobs wait apart, so that the others pass them.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Job> jobs;
  std::deque<Job> slowJobs;
  std::size_t slowRunning = 0;
  std::deque<Done> done;
  bool workersStop = false;
  std::vector<std::thread> workers;

  // Owned by the event thread.
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::map<std::string, Host> hosts;
  std::uint64_t nextID = 2;
  bool listening = false;
  std::atomic<std::size_t> open{0};

  Impl(FrontLimits l, FrontHooks h) : limits(l), hooks(std::move(h)) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    wakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeID;
    epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFD, &ev);
  }

  ~Impl() {
    {
      std::lock_guard lock(qmu);
      workersStop = true;
    }
    qcv.notify_all();
    for (auto& t : workers) t.join();
    for (auto& [id, c] : conns) close(c->fd);
    if (listenFD >= 0) close(listenFD);
    close(epfd);
    close(wakeFD);
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!write(wakeFD, &one, sizeof one);
  }

  // --- Workers ---

  // At least one worker always stays for the rest.
  std::size_t SlowShare() const {
    return std::max<std::size_t>(1, std::min(limits.slowWorkers, limits.workers - 1));
  }

  void WorkerLoop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(qmu);
        auto slowReady = [&] { return !slowJobs.empty() && slowRunning < SlowShare(); };
        qcv.wait(lock, [&] { return workersStop || !jobs.empty() || slowReady(); });
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
        } else if (slowReady()) {
          job = std::move(slowJobs.front());
          slowJobs.pop_front();
          ++slowRunning;
        } else {
          return;
        }
      }
      Writer w;
      try {
        hooks.handle(w, *job.req);
      } catch (...) {
        w = Writer();
        hooks.error(w, 500);
      }
      const bool head = job.req->method == "HEAD";
      const bool large = job.req->body.size() >= kTrimAfterBody;
      job.req.reset();  // ends the request's context before the answer leaves
      {
        std::lock_guard lock(qmu);
        done.push_back({job.conn, Serialize(w, head, false), false});
        if (job.slow) --slowRunning;
      }
      Wake();
      if (large) GiveBackMemory();
    }
  }

  // --- Connections ---

  void Watch(Conn& c, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Close(Conn& c) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    auto it = hosts.find(c.host);
    if (it != hosts.end()) {
      Host& h = it->second;
      --h.conns;
      std::erase(h.waiting, c.id);
      if (h.conns == 0 && h.working == 0) hosts.erase(it);
    }
    open.fetch_sub(1);
    conns.erase(c.id);  // c is gone after this
  }

  void Accept() {
    for (;;) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = accept4(listenFD, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting until the next sweep.
          epoll_ctl(epfd, EPOLL_CTL_DEL, listenFD, nullptr);
          listening = false;
        }
        return;
      }
      auto c = std::make_unique<Conn>(limits);
      c->fd = fd;
      PeerOf(sa, c->ip, c->port);
      c->host = ClientHost(c->ip);
      Host& h = hosts[c->host];
      std::size_t& fromClient = h.conns;
      if (conns.size() >= limits.maxConnections || fromClient >= limits.maxPerClient) {
        const bool total = conns.size() >= limits.maxConnections;
        if (fromClient == 0 && h.working == 0) hosts.erase(c->host);
        close(fd);
        hooks.report(total ? FrontEvent::kTooManyConnections : FrontEvent::kTooManyFromClient, c->Peer());
        continue;
      }
      ++fromClient;
      int one = 1;
      // The answer leaves in one write; without this a second segment would
      // wait for the peer's delayed acknowledgement.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c->id = nextID++;
      c->deadline = Clock::now() + limits.idleLimit;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = c->id;
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        if (--fromClient == 0 && h.working == 0) hosts.erase(c->host);
        continue;
      }
      open.fetch_add(1);
      conns.emplace(c->id, std::move(c));
    }
  }

  // Answers from the event thread; closing ones drain the rest of the request.
  void Answer(Conn& c, Writer& w, bool close) {
    c.closeAfter = close || !c.keepAlive || Stopping();
    c.out = Serialize(w, c.headRequest, c.closeAfter);
    c.outOff = 0;
    c.phase = Phase::kWriting;
    c.deadline = Clock::now() + limits.writeDeadline;
    Flush(c);
  }

  void Refuse(Conn& c, int status, FrontEvent e) {
    hooks.report(e, c.Peer());
    Writer w;
    hooks.error(w, status);
    Answer(c, w, true);
  }

  // Writes what it can; moves on once the answer is out. May close c.
  void Flush(Conn& c) {
    const std::size_t headLen = c.out.bytes.size();
    while (c.outOff < c.out.Size()) {
      iovec iov[2];
      int parts = 0;
      if (c.outOff < headLen) iov[parts++] = {c.out.bytes.data() + c.outOff, headLen - c.outOff};
      if (c.out.shared) {
        const std::size_t from = c.outOff > headLen ? c.outOff - headLen : 0;
        iov[parts++] = {const_cast<char*>(c.out.shared->data()) + from, c.out.shared->size() - from};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(parts);
      ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        c.outOff += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(c, EPOLLOUT);
        return;
      }
      return Close(c);
    }
    c.out = Outgoing();
    if (c.closeAfter) {
      shutdown(c.fd, SHUT_WR);
      c.phase = Phase::kDraining;
      c.deadline = Clock::now() + kDrainTime;
      c.in.clear();
      Watch(c, EPOLLIN | EPOLLRDHUP);
      return;
    }
    NextRequest(c);
  }

  void NextRequest(Conn& c) {
    c.phase = Phase::kReading;
    c.reader.Reset();
    c.started = false;
    c.headRequest = false;
    c.deadline = Clock::now() + limits.idleLimit;
    Watch(c, EPOLLIN | EPOLLRDHUP);
    if (!c.in.empty()) Parse(c);  // a pipelined request
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void Readable(Conn& c) {
    char buf[16 << 10];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.phase == Phase::kDraining) {
          c.drained += static_cast<std::size_t>(n);
          if (c.drained > kDrainBytes) return Close(c);
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (!c.started) {
          c.started = true;
          c.deadline = Clock::now() + limits.requestDeadline;
        }
        // Each piece moves on at once, so that no more than a head and a
        // piece waits here; a body goes straight to its request.
        const std::uint64_t id = c.id;
        Parse(c);
        if (conns.count(id) == 0) return;
        if (c.phase == Phase::kReading || c.phase == Phase::kDraining) continue;
        return;  // the rest waits in the socket until the answer is out
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of stream or error: whatever was partial is abandoned.
      return Close(c);
    }
  }

  // Moves c on with what it has read. May close c.
  void Parse(Conn& c) {
    for (;;) {
      switch (c.reader.Read(c.in)) {
        case RequestReader::Step::kMore:
          if (c.reader.Idle() && c.in.empty()) {
            // Blank lines alone: still between requests.
            c.started = false;
            c.deadline = Clock::now() + limits.idleLimit;
          } else if (!c.started) {
            c.started = true;
            c.deadline = Clock::now() + limits.requestDeadline;
          }
          return;
        case RequestReader::Step::kRefused:
          return Refuse(c, c.reader.Status(), c.reader.Event());
        case RequestReader::Step::kHead: {
          Request& req = c.reader.Current();
          req.remoteIP = c.ip;
          req.remotePort = c.port;
          c.keepAlive = c.reader.KeepAlive();
          c.headRequest = c.reader.HeadRequest();
          Writer w;
          if (hooks.screen(req, w)) return Answer(c, w, c.reader.HasBody());
          const RequestPlan plan = hooks.plan ? hooks.plan(req) : RequestPlan{};
          c.reader.LimitBody(plan.maxBody);
          c.slow = plan.slow;
          if (c.reader.ExpectsContinue() && c.in.empty()) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
          }
          continue;
        }
        case RequestReader::Step::kRequest:
          return Dispatch(c);
      }
    }
  }

  void Dispatch(Conn& c) {
    c.queued = c.reader.Take();
    c.cancel = c.queued->Cancel();
    // Only a hang-up is watched: a pipelined next request stays unread.
    Watch(c, EPOLLRDHUP);
    c.watching = true;
    Host& h = hosts[c.host];
    if (h.working >= limits.maxWorkingPerClient) {
      c.phase = Phase::kQueued;
      h.waiting.push_back(c.id);
      return;
    }
    Work(c, h);
  }

  void Work(Conn& c, Host& h) {
    c.phase = Phase::kWorking;
    ++h.working;
    {
      std::lock_guard lock(qmu);
      (c.slow ? slowJobs : jobs).push_back({c.id, std::move(c.queued), c.slow});
    }
    qcv.notify_one();
  }

  // One of the host's requests is answered: the next one waiting goes on.
  void Release(const std::string& key) {
    auto it = hosts.find(key);
    if (it == hosts.end()) return;
    Host& h = it->second;
    if (h.working > 0) --h.working;
    while (h.working < limits.maxWorkingPerClient && !h.waiting.empty()) {
      auto next = conns.find(h.waiting.front());
      h.waiting.pop_front();
      if (next != conns.end() && next->second->phase == Phase::kQueued) Work(*next->second, h);
    }
    if (h.conns == 0 && h.working == 0) hosts.erase(it);
  }

  void Finished(Done& d) {
    auto it = conns.find(d.conn);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    c.cancel = CancelFunc();
    Release(c.host);
    const bool hungUp = !c.watching;
    if (hungUp) return Close(c);
    c.closeAfter = !c.keepAlive || Stopping();
    if (c.closeAfter) {
      // Mark the answer as the last one on this connection.
      std::size_t headEnd = d.out.bytes.find("\r\n\r\n");
      if (headEnd != std::string::npos) d.out.bytes.insert(headEnd + 2, "Connection: close\r\n");
    }
    c.out = std::move(d.out);
    c.outOff = 0;
    c.phase = Phase::kWriting;
    c.deadline = Clock::now() + limits.writeDeadline;
    Flush(c);
  }

  void Event(std::uint64_t id, std::uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    switch (c.phase) {
      case Phase::kQueued:
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Close(c);
        return;
      case Phase::kWorking:
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          // The client has gone: its request's work is abandoned. The
          // connection stays until the worker hands the request back.
          epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
          c.watching = false;
          c.cancel();
        }
        return;
      case Phase::kWriting:
        if (events & (EPOLLHUP | EPOLLERR)) return Close(c);
        if (events & EPOLLOUT) Flush(c);
        return;
      default:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Readable(c);
        return;
    }
  }

  // Cuts off what has run past its time; at shutdown, everything idle.
  void Sweep(bool stopping) {
    const auto now = Clock::now();
    std::vector<std::uint64_t> cut;
    for (auto& [id, c] : conns) {
      if (c->phase == Phase::kWorking || (c->phase == Phase::kQueued && !stopping)) continue;
      if (stopping && c->phase != Phase::kWriting) {
        cut.push_back(id);
        continue;
      }
      if (now < c->deadline) continue;
      if (c->phase == Phase::kReading && c->started) {
        hooks.report(FrontEvent::kSlowRequest, c->Peer());
      } else if (c->phase == Phase::kWriting) {
        hooks.report(FrontEvent::kSlowReader, c->Peer());
      }
      cut.push_back(id);
    }
    for (std::uint64_t id : cut) Close(*conns.at(id));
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
    auto nextSweep = Clock::now() + kSweepEvery;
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
        bool working = false;
        for (auto& [id, c] : conns) {
          if (c->phase == Phase::kWorking) {
            working = true;
            if (forcedNow) c->cancel();
          }
        }
        if (!working) break;
      }
      const auto now = Clock::now();
      if (now >= nextSweep) {
        Sweep(stopSeen);
        nextSweep = now + kSweepEvery;
      }
      // Nothing open and the listener watched: nothing to sweep, so sleep
      // until a connection or a wake-up instead of ten times a second.
      int timeout = conns.empty() && listening && !stopSeen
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
          std::deque<Done> ready;
          {
            std::lock_guard lock(qmu);
            ready.swap(done);
          }
          for (Done& d : ready) Finished(d);
        } else if (id == kListenID) {
          if (listenFD >= 0) Accept();
        } else {
          Event(id, events[i].events);
        }
      }
    }
    // Whatever is still open (answers being written to slow readers) ends.
    std::vector<std::uint64_t> rest;
    for (auto& [id, c] : conns) {
      if (c->phase != Phase::kWorking) rest.push_back(id);
    }
    for (std::uint64_t id : rest) Close(*conns.at(id));
  }
};

Front::Front(FrontLimits limits, FrontHooks hooks) : impl_(std::make_unique<Impl>(limits, std::move(hooks))) {}

Front::~Front() = default;

std::size_t Front::OpenConnections() const { return impl_->open.load(); }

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
  for (std::size_t i = 0; i < impl_->limits.workers; ++i) {
    impl_->workers.emplace_back([this] { impl_->WorkerLoop(); });
  }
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

// Each connection's state machine: reading, queued, working, writing,
// draining; and the counts per client host that bound them.
#include "api/front_conns.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace ferrolane::api::front_internal {
namespace {

// After an answer that closes the connection, what the client still sends is
// read and dropped for a while, so that the close does not reset the
// connection before the client has read the answer. Clients that write a
// whole refused body before reading (most do) need all of it taken: a few
// times the 1 MiB body limit, and never more than the time allows.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 8 << 20;

}  // namespace

FrontConnections::FrontConnections(const FrontLimits& limits, const FrontHooks& hooks, int epfd,
                                   FrontWorkers& workers, Clock& clock, std::function<bool()> stopping)
    : limits(limits), hooks(hooks), epfd(epfd), workers(workers), clock(clock), stopping_(std::move(stopping)) {}

FrontConnections::~FrontConnections() {
  for (auto& [id, c] : conns) close(c->fd);
}

void FrontConnections::Watch(Conn& c, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
}

void FrontConnections::Close(Conn& c) {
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

bool FrontConnections::Accept(int listenFD) {
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listenFD, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the caller stops accepting until the next sweep.
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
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
    c->deadline = clock.Now() + limits.idleLimit;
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
void FrontConnections::Answer(Conn& c, Writer& w, bool close) {
  c.closeAfter = close || !c.keepAlive || Stopping();
  c.out = Serialize(w, c.headRequest, c.closeAfter);
  c.outOff = 0;
  c.phase = Phase::kWriting;
  c.deadline = clock.Now() + limits.writeDeadline;
  Flush(c);
}

void FrontConnections::Refuse(Conn& c, int status, FrontEvent e) {
  hooks.report(e, c.Peer());
  Writer w;
  hooks.error(w, status);
  Answer(c, w, true);
}

// Writes what it can; moves on once the answer is out. May close c.
void FrontConnections::Flush(Conn& c) {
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
    c.deadline = clock.Now() + kDrainTime;
    c.in.clear();
    Watch(c, EPOLLIN | EPOLLRDHUP);
    return;
  }
  NextRequest(c);
}

void FrontConnections::NextRequest(Conn& c) {
  c.phase = Phase::kReading;
  c.reader.Reset();
  c.started = false;
  c.headRequest = false;
  c.deadline = clock.Now() + limits.idleLimit;
  Watch(c, EPOLLIN | EPOLLRDHUP);
  if (!c.in.empty()) Parse(c);  // a pipelined request
}

void FrontConnections::Readable(Conn& c) {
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
        c.deadline = clock.Now() + limits.requestDeadline;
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
void FrontConnections::Parse(Conn& c) {
  for (;;) {
    switch (c.reader.Read(c.in)) {
      case RequestReader::Step::kMore:
        if (c.reader.Idle() && c.in.empty()) {
          // Blank lines alone: still between requests.
          c.started = false;
          c.deadline = clock.Now() + limits.idleLimit;
        } else if (!c.started) {
          c.started = true;
          c.deadline = clock.Now() + limits.requestDeadline;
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
          (void)!send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
        }
        continue;
      }
      case RequestReader::Step::kRequest:
        return Dispatch(c);
    }
  }
}

void FrontConnections::Dispatch(Conn& c) {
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

void FrontConnections::Work(Conn& c, Host& h) {
  c.phase = Phase::kWorking;
  ++h.working;
  workers.Push({c.id, std::move(c.queued), c.slow});
}

// One of the host's requests is answered: the next one waiting goes on.
void FrontConnections::Release(const std::string& key) {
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

void FrontConnections::Finished(Done& d) {
  auto it = conns.find(d.conn);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  c.cancel = CancelFunc();
  Release(c.host);
  const bool hungUp = !c.watching;
  if (hungUp) return Close(c);
  c.closeAfter = !c.keepAlive || Stopping();
  if (c.closeAfter) MarkLast(d.out);
  c.out = std::move(d.out);
  c.outOff = 0;
  c.phase = Phase::kWriting;
  c.deadline = clock.Now() + limits.writeDeadline;
  Flush(c);
}

void FrontConnections::Event(std::uint64_t id, std::uint32_t events) {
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
void FrontConnections::Sweep(bool stopping) {
  const auto now = clock.Now();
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
}

bool FrontConnections::Working(bool cancel) {
  bool working = false;
  for (auto& [id, c] : conns) {
    if (c->phase == Phase::kWorking) {
      working = true;
      if (cancel) c->cancel();
    }
  }
  return working;
}

void FrontConnections::CloseIdle() {
  std::vector<std::uint64_t> rest;
  for (auto& [id, c] : conns) {
    if (c->phase != Phase::kWorking) rest.push_back(id);
  }
  for (std::uint64_t id : rest) Close(*conns.at(id));
}

}  // namespace ferrolane::api::front_internal

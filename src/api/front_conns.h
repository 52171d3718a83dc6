// The front's connections, moved on by the event thread: accepting within
// the limits per client, reading requests, queueing them for the workers,
// writing answers, draining after a close, and cutting off what runs past its
// time. Nothing here blocks; the loop calls in when a socket is ready, a
// worker is done, or the sweep comes round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/front.h"
#include "api/front_wire.h"
#include "api/front_workers.h"
#include "api/request_reader.h"
#include "pkg/clock/clock.h"

namespace ferrolane::api::front_internal {

// The loop's own event ids; connections take the ones above.
constexpr std::uint64_t kWakeID = 0;
constexpr std::uint64_t kListenID = 1;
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
  Clock::TimePoint deadline;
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

// What one client host holds.
struct Host {
  std::size_t conns = 0;
  std::size_t working = 0;
  std::deque<std::uint64_t> waiting;  // queued connections, oldest first
};

class FrontConnections {
 public:
  // epfd is the loop's epoll set; stopping says whether Shutdown was called.
  // Deadlines run on clock.
  FrontConnections(const FrontLimits& limits, const FrontHooks& hooks, int epfd, FrontWorkers& workers,
                   Clock& clock, std::function<bool()> stopping);
  ~FrontConnections();
  FrontConnections(const FrontConnections&) = delete;
  FrontConnections& operator=(const FrontConnections&) = delete;

  // Takes every connection the listener holds; false when out of
  // descriptors, to stop watching the listener until the next sweep.
  bool Accept(int listenFD);
  // A connection's socket is ready.
  void Event(std::uint64_t id, std::uint32_t events);
  // A worker's answer is ready.
  void Finished(Done& d);
  // Cuts off what has run past its time; at shutdown, everything idle.
  void Sweep(bool stopping);
  // Whether requests are being worked on; cancel cancels them.
  bool Working(bool cancel);
  // Closes every connection without a request being worked on.
  void CloseIdle();

  bool Empty() const { return conns.empty(); }
  std::size_t Open() const { return open.load(); }

 private:
  void Watch(Conn& c, std::uint32_t events);
  void Close(Conn& c);
  void Answer(Conn& c, Writer& w, bool close);
  void Refuse(Conn& c, int status, FrontEvent e);
  void Flush(Conn& c);
  void NextRequest(Conn& c);
  bool Stopping() { return stopping_(); }
  void Readable(Conn& c);
  void Parse(Conn& c);
  void Dispatch(Conn& c);
  void Work(Conn& c, Host& h);
  void Release(const std::string& key);

  const FrontLimits& limits;
  const FrontHooks& hooks;
  const int epfd;
  FrontWorkers& workers;
  Clock& clock;
  std::function<bool()> stopping_;

  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::map<std::string, Host> hosts;
  std::uint64_t nextID = 2;
  std::atomic<std::size_t> open{0};
};

}  // namespace ferrolane::api::front_internal

// An event-driven HTTP/1.1 server: one thread owns every connection (accept,
// reading heads and bodies, writing answers, timers), a small fixed pool of
// workers runs the handlers. A slow or idle client costs a descriptor and a
// buffer, never a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_util.h"
#include "pkg/clock/clock.h"

namespace ferrolane::api {

struct FrontLimits {
  int backlog = 256;
  std::size_t maxConnections = 256;
  std::size_t maxPerClient = 32;  // per client host (see ClientHost)
  std::size_t maxHeadBytes = 16 << 10;  // request line and headers
  std::size_t maxHeaders = 64;
  std::size_t maxBodyBytes = 1 << 20;  // a route may ask for less
  // From the first byte of a request until its body is in.
  std::chrono::milliseconds requestDeadline{10'000};
  // A kept-alive connection without a request in progress.
  std::chrono::milliseconds idleLimit{15'000};
  // Writing an answer to a client that does not read it.
  std::chrono::milliseconds writeDeadline{10'000};
  std::size_t workers = 16;
  // Requests of one client host handed to the workers at once; the next
  // waits, read whole, until one of them is answered.
  std::size_t maxWorkingPerClient = 4;
  // Workers that may be on slow requests (those that can wait on the control
  // centre) at once; the others stay free for the rest.
  std::size_t slowWorkers = 8;
};

// The key connections and requests are counted under: an IPv4 address as it
// is, an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one host holds
// as many addresses of its prefix as it likes.
std::string ClientHost(const std::string& ip);

// What the front needs to know of a request that passed the screen.
struct RequestPlan {
  std::size_t maxBody = static_cast<std::size_t>(-1);  // capped by FrontLimits::maxBodyBytes
  bool slow = false;
};

// What the front reports: refusals and cut-offs, each with the peer's address.
enum class FrontEvent { kTooManyConnections, kTooManyFromClient, kSlowRequest, kSlowReader, kBadHead, kHeadTooLarge, kBodyTooLarge };
const char* Describe(FrontEvent e);

struct FrontHooks {
  // Runs on the event thread once a head is in, before the body is read.
  // Returns true when it wrote the answer: the request ends there and its
  // body, if any, is never read.
  std::function<bool(Request&, Writer&)> screen;
  // Runs on a worker with the whole request.
  std::function<void(Writer&, Request&)> handle;
  // The front's own refusals (400, 413, 414, 431, 500) in the caller's form.
  std::function<void(Writer&, int status)> error;
  std::function<void(FrontEvent, const std::string& peer)> report;
  // Runs on the event thread for a head the screen let through; absent: the
  // front's body limit, not slow.
  std::function<RequestPlan(const Request&)> plan;
};

class Front {
 public:
  // The connections' time limits run on clock.
  Front(FrontLimits limits, FrontHooks hooks, std::shared_ptr<Clock> clock);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Binds host and port (0: any free port; empty host: every address); the
  // port bound.
  Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Shutdown.
  Error Serve();
  // Stops accepting and closes every connection without a request being
  // worked on at once; waits for those in progress until ctx ends, then
  // cancels their contexts. "context deadline exceeded" in that case.
  Error Shutdown(const Context& ctx);

  // Connections open right now (tests and benchmarks).
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrolane::api

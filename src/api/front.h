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

namespace ferrolane::api {

struct FrontLimits {
  int backlog = 256;
  std::size_t maxConnections = 256;
  std::size_t maxPerClient = 32;  // per peer address
  std::size_t maxHeadBytes = 16 << 10;  // request line and headers
  std::size_t maxHeaders = 64;
  std::size_t maxBodyBytes = 1 << 20;
  // From the first byte of a request until its body is in.
  std::chrono::milliseconds requestDeadline{10'000};
  // A kept-alive connection without a request in progress.
  std::chrono::milliseconds idleLimit{15'000};
  // Writing an answer to a client that does not read it.
  std::chrono::milliseconds writeDeadline{10'000};
  std::size_t workers = 16;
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
};

class Front {
 public:
  Front(FrontLimits limits, FrontHooks hooks);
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

// The front's worker pool: a fixed set of threads that run the handlers of
// whole requests and hand the serialized answers back to the event thread.
// Slow requests (those that may wait on the control centre) have a share of
// their own, so that the others pass them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/front.h"
#include "api/front_wire.h"

namespace ferrolane::api::front_internal {

struct Job {
  std::uint64_t conn;
  std::unique_ptr<Request> req;
  bool slow = false;
};

// A worked request's answer, for its connection.
struct Done {
  std::uint64_t conn;
  Outgoing out;
  bool close;
};

class FrontWorkers {
 public:
  // wake runs after each answer is ready, on the worker.
  FrontWorkers(const FrontLimits& limits, const FrontHooks& hooks, std::function<void()> wake);
  ~FrontWorkers();
  FrontWorkers(const FrontWorkers&) = delete;
  FrontWorkers& operator=(const FrontWorkers&) = delete;

  // Starts limits.workers threads.
  void Start();
  // Joins the threads once no job they may take is left.
  void Stop();

  void Push(Job job);
  // The answers ready since the last call, oldest first.
  std::deque<Done> TakeDone();

 private:
  // At least one worker always stays for the rest.
  std::size_t SlowShare() const;
  void Loop();

  const FrontLimits& limits_;
  const FrontHooks& hooks_;
  std::function<void()> wake_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Job> slowJobs_;
  std::size_t slowRunning_ = 0;
  std::deque<Done> done_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ferrolane::api::front_internal

// The supervision loop's repeating timers, on a clock that tests replace
// with a simulated one, and the join counter of the proxy sweep's worker
// tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/context/context.h"

namespace ferrolane::core {

// Repeating timers on one clock. Each first fires one period after it was
// added and holds at most one undelivered firing: firings that come while
// the owner is busy elsewhere are dropped, and the timer stays on its grid.
class TimerSet {
 public:
  explicit TimerSet(Clock& clock) : clock_(clock) {}

  // Returns the timer's index.
  int Add(Clock::Duration period);
  // Blocks until a timer has a firing to deliver and returns its index, or
  // -1 once ctx has ended. Of several ready timers the one due first wins.
  int Wait(const Context& ctx);

 private:
  struct Timer {
    Clock::Duration period;
    Clock::TimePoint next;
    bool pending = false;
    Clock::TimePoint firedAt;
  };
  Clock& clock_;
  std::vector<Timer> timers_;
};

// Worker tasks that are all joined before their starter goes on. A task may
// start further tasks in the same group; Wait returns once every one ended.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  void Wait();
  // Tasks started so far (benchmarks, tests).
  std::int64_t Started() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::int64_t started_ = 0;
};

}  // namespace ferrolane::core

// The daemon's one source of time: monotonic time for timers, waits and
// deadlines, and wall-clock time for what is stored or shown. Components are
// handed a clock so that tests can drive them with a simulated one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/context/context.h"

namespace ferrolane {

class Clock : public DeadlineSource {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = DeadlineSource::TimePoint;

  // Monotonic time, for timers and waits.
  TimePoint Now() override = 0;
  // Wall-clock time in Unix seconds.
  virtual std::int64_t UnixNow() = 0;
  // Waits until t; false when ctx ended first.
  virtual bool WaitUntil(const Context& ctx, TimePoint t) = 0;

  bool SleepFor(const Context& ctx, Duration d) { return WaitUntil(ctx, Now() + d); }
};

// The process's steady and system clocks.
std::shared_ptr<Clock> NewRealClock();

}  // namespace ferrolane

/*
 * Implements the clock on the system's own clocks and passes timed calls to the shared steady
 * deadline source.
 */
#include "pkg/clock/clock.h"

namespace ferrolane {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::int64_t UnixNow() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool WaitUntil(const Context& ctx, TimePoint t) override {
    auto now = Now();
    // Checked before the time, so an ended context gives false even when t has already passed.
    if (ctx.Done()) return false;
    if (t <= now) return true;
    return ctx.SleepFor(t - now);
  }
  void CallAt(TimePoint t, std::function<void()> fn) override { SteadyDeadlines().CallAt(t, std::move(fn)); }
};

}  // namespace

std::shared_ptr<Clock> NewRealClock() { return std::make_shared<RealClock>(); }

}  // namespace ferrolane

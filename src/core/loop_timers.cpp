/*
 * Serves periodic timers to one waiting loop, and runs tasks on threads that are joined together.
 * The timer wait marks what is due and returns the earliest firing held, or sleeps until the next.
 */
#include "core/loop_timers.h"

#include <system_error>

namespace ferrolane::core {

int TimerSet::Add(Clock::Duration period) {
  // Wait divides by the period, so zero must not get in.
  if (period <= Clock::Duration::zero()) period = std::chrono::milliseconds(1);
  timers_.push_back(Timer{period, clock_.Now() + period, false, {}});
  return static_cast<int>(timers_.size()) - 1;
}

int TimerSet::Wait(const Context& ctx) {
  for (;;) {
    if (ctx.Done() || timers_.empty()) return -1;
    auto now = clock_.Now();
    int ready = -1;
    Clock::TimePoint earliest = Clock::TimePoint::max();
    for (std::size_t i = 0; i < timers_.size(); ++i) {
      auto& t = timers_[i];
      if (!t.pending && now >= t.next) {
        t.pending = true;
        t.firedAt = t.next;
      }
      if (now >= t.next) {
        // Firings beyond the one already held are lost.
        auto behind = (now - t.next) / t.period + 1;
        // Keeps the timer's rhythm: period 10, next 100, now 125 gives 3 steps and next 130.
        t.next += behind * t.period;
      }
      if (t.pending && (ready < 0 || t.firedAt < timers_[ready].firedAt)) ready = static_cast<int>(i);
      if (t.next < earliest) earliest = t.next;
    }
    if (ready >= 0) {
      timers_[ready].pending = false;
      return ready;
    }
    if (!clock_.WaitUntil(ctx, earliest)) return -1;
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  ++started_;
  try {
    // Copied, not moved, so that fn is intact for the fallback below.
    threads_.emplace_back(fn);
    return;
  } catch (const std::system_error&) {
    // Out of threads: do the work on the starter's task rather than drop it.
  }
  lock.unlock();
  fn();
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      // Joined outside the lock, so that running tasks can still call Go; the next pass collects
      // their threads.
      batch.swap(threads_);
    }
    for (auto& t : batch) t.join();
  }
}

std::int64_t TaskGroup::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace ferrolane::core

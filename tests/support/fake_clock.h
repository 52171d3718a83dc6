// Simulated time. In manual mode waits block until the test advances the
// clock past them; in instant mode every wait returns at once and moves the
// clock to its end. Context deadlines on this clock pass when it is moved
// past them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/clock/clock.h"

namespace ferrolane::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(bool instant = false) : instant_(instant) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::int64_t UnixNow() override {
    std::lock_guard lock(mu_);
    return unixBase_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - TimePoint()).count();
  }
  bool WaitUntil(const Context& ctx, TimePoint t) override {
    // ctx is not asked under mu_: a deadline on this clock reads the clock.
    bool ended = false;
    auto hook = ctx.OnDone([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    waits_.push_back(t - now_);
    if (instant_) {
      if (ended) return false;
      if (t > now_) now_ = t;
      RunDue(lock);
      return true;
    }
    ++entered_;
    ++blocked_;
    targets_.push_back(t);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= t || ended; });
    --blocked_;
    targets_.erase(std::find(targets_.begin(), targets_.end(), t));
    cv_.notify_all();
    return now_ >= t && !ended;
  }
  void CallAt(TimePoint t, std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    calls_.emplace(t, std::move(fn));
    RunDue(lock);
  }

  // Moves time on, then waits until exactly `waiters` threads are blocked in
  // waits that are still in the future, at least one of them entered after
  // the move: the loop has finished whatever the move made due.
  void AdvanceAndSettle(Duration d, int waiters = 1) {
    std::unique_lock lock(mu_);
    now_ += d;
    const auto mark = entered_;
    RunDue(lock);
    if (std::none_of(targets_.begin(), targets_.end(), [&](TimePoint t) { return t <= now_; })) return;
    cv_.notify_all();
    cv_.wait(lock, [&] {
      if (entered_ == mark || blocked_ != waiters) return false;
      return std::all_of(targets_.begin(), targets_.end(), [&](TimePoint t) { return t > now_; });
    });
  }
  // Moves time on without waiting for anyone; deadlines it passes have
  // ended their contexts when it returns.
  void Advance(Duration d) {
    std::unique_lock lock(mu_);
    now_ += d;
    cv_.notify_all();
    RunDue(lock);
  }
  // Waits until `waiters` threads are blocked (the loop has started).
  void AwaitBlocked(int waiters = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_ == waiters; });
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void SetUnix(std::int64_t unix) {
    std::lock_guard lock(mu_);
    unixBase_ = unix - std::chrono::duration_cast<std::chrono::seconds>(now_ - TimePoint()).count();
  }

 private:
  // Calls what is due, with mu_ released (the calls end contexts, whose
  // hooks may read the clock).
  void RunDue(std::unique_lock<std::mutex>& lock) {
    while (!calls_.empty() && calls_.begin()->first <= now_) {
      auto fn = std::move(calls_.begin()->second);
      calls_.erase(calls_.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const bool instant_;
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  std::int64_t unixBase_ = 1'700'000'000;
  std::int64_t entered_ = 0;
  int blocked_ = 0;
  std::vector<TimePoint> targets_;
  std::vector<Duration> waits_;
  std::multimap<TimePoint, std::function<void()>> calls_;
};

}  // namespace ferrolane::testing

// Cancellation contexts: a context ends when it is cancelled, when its
// deadline passes, or when its parent ends. Blocking operations (script runs,
// HTTP calls, timed waits) watch their context and give up when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/errors/error.h"

namespace ferrolane {

class Context;
class CancelFunc;

// A clock that can drive context deadlines: the process's steady clock, or
// a simulated one in tests. Time points are on this clock.
class DeadlineSource {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~DeadlineSource() = default;
  virtual TimePoint Now() = 0;
  // Calls fn once, on any thread, when Now() has reached t (at once when it
  // has already). fn must not be called with the source's own locks held.
  virtual void CallAt(TimePoint t, std::function<void()> fn) = 0;
};

// The steady clock's source, shared by the whole process.
DeadlineSource& SteadyDeadlines();

// Keeps a callback registered on a context; the callback is removed when the
// hook is destroyed or reset. Reset waits for the callback if it is running
// on another thread, so whatever the callback touches may be freed after it.
class ContextHook {
 public:
  ContextHook() = default;
  ContextHook(ContextHook&& other) noexcept;
  ContextHook& operator=(ContextHook&& other) noexcept;
  ContextHook(const ContextHook&) = delete;
  ContextHook& operator=(const ContextHook&) = delete;
  ~ContextHook() { Reset(); }
  void Reset();

 private:
  friend class Context;
  ContextHook(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // Empty while the context runs; "context canceled" or
  // "context deadline exceeded" once it has ended.
  Error Err() const;
  // On the clock that drives the deadline (see WithDeadline).
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline, measured on the clock that drives it;
  // zero once it has passed.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Waits for the duration; returns false when the context ended first.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // Waits until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). fn runs on the thread that ends the context and must not
  // reset its own hook.
  [[nodiscard]] ContextHook OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point,
                                                     std::shared_ptr<DeadlineSource>);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Ends its context with "context canceled". Safe to call more than once and
// from any thread. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point,
                                                     std::shared_ptr<DeadlineSource>);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// The same with a deadline on clock's time: the context ends with "context
// deadline exceeded" once clock reaches it (a simulated clock only when it
// is moved past it). Children inherit the clock with the deadline. A
// deadline on another clock than the parent's takes the parent's place in
// Deadline(); the parent still ends the child when its own passes.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                            std::shared_ptr<DeadlineSource> clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           std::shared_ptr<DeadlineSource> clock);

}  // namespace ferrolane

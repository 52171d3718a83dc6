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
  std::optional<Clock::time_point> Deadline() const;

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
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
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
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace ferrolane

/*
 * Keeps each context as a shared State that ends once, through End, whether a CancelFunc, a
 * deadline or the parent causes it. Ending wakes sleepers through the condition variable and runs
 * the registered hooks on the ending thread; a child is ended by such a hook at its parent. Steady
 * deadlines are queued for one detached timer thread, while a context with another clock has that
 * clock call it. Done and SleepFor also compare the time themselves, so they need not wait for the
 * timer.
 */
#include "pkg/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace ferrolane {

// mu guards the changing fields. Two are used without it: never is fixed before the background
// state is shared, and parent_hook is set only while WithCancel builds the child.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool never = false;  // the background context
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<DeadlineSource> source;  // the deadline's clock; none: the steady clock
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t next_id = 1;
  bool running_hooks = false;
  std::thread::id runner;
  // Destroyed with this state, which takes the child's entry out of the parent's hooks.
  ContextHook parent_hook;  // our registration at the parent

  // Ends the context with err unless it has ended already.
  void End(const Error& e) {
    // Hooks are taken out under the lock but called after its release: a child's hook locks this
    // mu again to read err, and would deadlock otherwise.
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      run.swap(hooks);
      running_hooks = true;
      runner = std::this_thread::get_id();
    }
    // Sleepers wake before the hooks run; the second notify below is for a Reset that waits for
    // the hooks to finish.
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      running_hooks = false;
    }
    cv.notify_all();
  }

  // With mu held: true when the deadline has passed (the caller then ends the
  // context after releasing mu).
  bool DeadlinePassedLocked() const {
    return !done && deadline && NowLocked() >= *deadline;
  }
  Clock::time_point NowLocked() const { return source ? source->Now() : Clock::now(); }
};

namespace {

Error CanceledError() { return Error::New("context canceled", ErrorKind::kCanceled); }
Error DeadlineError() { return Error::New("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

// One thread for every steady-clock deadline of the process: it ends each
// context when its deadline passes, so that waiters and hooks wake up on time.
class DeadlineTimer : public DeadlineSource {
 public:
  // Never destroyed, because the detached thread goes on using the mutex and the queue.
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }

  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  void CallAt(TimePoint when, std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push(Item{when, std::move(fn)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    // The new item may be due before the one Run sleeps for: asleep until second 10, it must wake
    // for an item at second 2.
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::function<void()> fn;
    // With std::greater the earliest time is on top of the queue.
    bool operator>(const Item& o) const { return when > o.when; }
  };

  // Looks at the top afresh after every wake-up, as an earlier item may have come in. Callbacks
  // run one after another on this thread, so a slow one delays those behind it.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = queue_.top().fn;
      queue_.pop();
      // Released so that fn may call CallAt; clearing fn before locking again lets its captures be
      // destroyed outside the lock too.
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  bool started_ = false;
};

}  // namespace

DeadlineSource& SteadyDeadlines() { return DeadlineTimer::Get(); }

ContextHook::ContextHook(ContextHook&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // An id of 0 means nothing is registered, so the moved-from hook's Reset does nothing.
  other.id_ = 0;
}

ContextHook& ContextHook::operator=(ContextHook&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void ContextHook::Reset() {
  if (id_ == 0) return;
  auto locked = std::static_pointer_cast<Context::State>(state_.lock());
  std::uint64_t id = id_;
  id_ = 0;
  state_.reset();
  if (!locked) return;
  std::unique_lock lock(locked->mu);
  // Still in the map means End has not taken the hooks, so the callback will never run. Otherwise
  // the wait below lasts until all of the context's hooks have returned; the ending thread skips
  // it, as it would wait for itself.
  if (locked->hooks.erase(id) > 0) return;
  // The hook may be running right now on the thread that ended the context.
  if (locked->running_hooks && locked->runner != std::this_thread::get_id()) {
    locked->cv.wait(lock, [&] { return !locked->running_hooks; });
  }
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

// Can itself end the context when the deadline has passed, and then runs the hooks on the calling
// thread. Callers must not hold a lock that a hook needs.
bool Context::Done() const {
  if (s_->never) return false;
  bool expire;
  {
    std::lock_guard lock(s_->mu);
    if (s_->done) return true;
    expire = s_->DeadlinePassedLocked();
  }
  if (expire) s_->End(DeadlineError());
  return expire;
}

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  std::lock_guard lock(s_->mu);
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - s_->NowLocked();
  return left > std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(left) : std::chrono::nanoseconds::zero();
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (s_->never) {
    std::this_thread::sleep_until(until);
    return true;
  }
  bool expire = false;
  {
    std::unique_lock lock(s_->mu);
    // Wakes at the earlier of the two times: a sleep of 10 s with 3 s to the deadline wakes after
    // 3 s, ends the context and returns false.
    auto wake = until;
    // A deadline on another clock ends the context through its source.
    if (s_->deadline && !s_->source && *s_->deadline < wake) wake = *s_->deadline;
    s_->cv.wait_until(lock, wake, [&] { return s_->done; });
    if (s_->done) return false;
    expire = s_->DeadlinePassedLocked();
  }
  if (expire) {
    s_->End(DeadlineError());
    return false;
  }
  return true;
}

void Context::Wait() const {
  if (s_->never) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (SleepFor(std::chrono::hours(1))) {
  }
}

ContextHook Context::OnDone(std::function<void()> fn) const {
  if (s_->never) return {};
  if (!Done()) {
    std::lock_guard lock(s_->mu);
    // Asked again under the lock, as the context may have ended since Done; fn then runs below,
    // with mu released.
    if (!s_->done) {
      std::uint64_t id = s_->next_id++;
      s_->hooks.emplace(id, std::move(fn));
      return ContextHook(std::weak_ptr<void>(s_), id);
    }
  }
  fn();
  return {};
}

void CancelFunc::operator()() const {
  // A default-constructed CancelFunc has no state and does nothing.
  if (s_) s_->End(CanceledError());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard lock(parent.s_->mu);
    // The inherited deadline gets no timer entry of its own: the parent's end reaches the child
    // through the hook.
    s->deadline = parent.s_->deadline;
    s->source = parent.s_->source;
  }
  std::weak_ptr<Context::State> weak = s;
  Context child(s);
  if (!parent.s_->never) {
    // Weak references keep the parent's hook list from holding abandoned children alive. If the
    // parent has already ended, OnDone runs this at once and the child is returned ended.
    s->parent_hook = parent.OnDone([weak, parent_state = std::weak_ptr<Context::State>(parent.s_)] {
      auto c = weak.lock();
      auto p = parent_state.lock();
      if (!c) return;
      Error e;
      if (p) {
        std::lock_guard lock(p->mu);
        e = p->err;
      }
      // Passes on the parent's reason, so a child of a timed-out parent reports the exceeded
      // deadline too.
      c->End(e ? e : CanceledError());
    });
  }
  return {child, CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return WithDeadline(parent, deadline, nullptr);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout, nullptr);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                            std::shared_ptr<DeadlineSource> clock) {
  auto [child, cancel] = WithCancel(parent);
  bool add = false;
  {
    std::lock_guard lock(child.s_->mu);
    // On the same clock only an earlier deadline counts: under a parent with 5 s left, 8 s changes
    // nothing, while 3 s is stored and scheduled.
    if (!child.s_->deadline || child.s_->source != clock || deadline < *child.s_->deadline) {
      child.s_->deadline = deadline;
      child.s_->source = clock;
      add = true;
    }
  }
  if (add) {
    DeadlineSource& source = clock ? *clock : DeadlineTimer::Get();
    // The entry stays queued until its time even after a cancel; the weak pointer lets the state
    // be freed before that.
    source.CallAt(deadline, [weak = std::weak_ptr<Context::State>(child.s_)] {
      if (auto s = weak.lock()) s->End(DeadlineError());
    });
  }
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           std::shared_ptr<DeadlineSource> clock) {
  auto now = clock ? clock->Now() : Context::Clock::now();
  return WithDeadline(parent, now + timeout, std::move(clock));
}

}  // namespace ferrolane

// Suspension at shutdown: once the give-backs in flight have ended, the
// registry is saved and every instance and redirect goes, side by side,
// leases and records staying for the next start.
#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {
namespace {

// No instance stop or redirect removal depends on another, so they run side
// by side: a slow script then costs the shutdown budget once, not once per
// device. A few workers are enough for any router's device count.
constexpr std::size_t kSuspendWorkers = 8;

}  // namespace

void Lifecycle::SuspendAll(const Context& ctx) {
  {
    // Woken by the context's end as well as by the last give-back; the hook
    // ends outside the lock, which its callback takes.
    ContextHook hook = ctx.OnDone([this] {
      std::lock_guard l(giveBackMu_);
      giveBackDone_.notify_all();
    });
    // At most half of what is left: the suspension below needs its share.
    auto until = Context::Clock::now() + std::chrono::hours(1);
    if (auto left = ctx.Remaining()) until = Context::Clock::now() + *left / 2;
    std::unique_lock lock(giveBackMu_);
    giveBackDone_.wait_until(lock, until, [&] { return giveBacks_ == 0 || ctx.Done(); });
    lock.unlock();
  }
  registry_.PersistNow();

  std::vector<std::function<void()>> steps;
  for (const ActiveDevice& d : registry_.SnapshotAll()) {
    if (d.ProxyConfig) {
      steps.emplace_back([this, &ctx, id = d.ProxyConfig->ProxyID] { (void)router_.StopRedSocks(ctx, id); });
    }
    steps.emplace_back([this, &ctx, mac = d.MAC.str()] { (void)router_.ClearTraffic(ctx, mac); });
  }
  std::atomic<std::size_t> next{0};
  TaskGroup workers;
  for (std::size_t i = 0; i < std::min(kSuspendWorkers, steps.size()); ++i) {
    workers.Go([&] {
      for (std::size_t s; (s = next++) < steps.size();) steps[s]();
    });
  }
  workers.Wait();
}

}  // namespace ferrolane::core

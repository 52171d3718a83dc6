// Suspension at shutdown: once the give-backs in flight have ended, the
// registry is saved and every instance and redirect goes, leases and
// records staying for the next start.
#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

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
  for (const ActiveDevice& d : registry_.SnapshotAll()) {
    if (d.ProxyConfig) (void)router_.StopRedSocks(ctx, d.ProxyConfig->ProxyID);
    (void)router_.ClearTraffic(ctx, d.MAC);
  }
}

}  // namespace ferrolane::core

// Restart of one device's dead local instance on the lease it holds.
#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

void Lifecycle::RestartLocalRedSocks(const Context& ctx, const DevicePtr& device) {
  DeviceClaim claim = registry_.TryClaim(device);
  if (!claim || !claim.StillRegistered()) return;
  const auto lease = claim.Lease();
  if (!lease) return;

  (void)router_.StopRedSocks(ctx, lease->ProxyID);
  if (auto err = router_.FlushConntrack(ctx, "all")) {
    print("[restartLocalRedSocks] FlushConntrack(all) failed: " + err.String());
  }
  if (ctx.Done()) return;
  if (auto err = router_.StartRedSocks(ctx, *lease, device->RedsocksPort)) {
    print("[restartLocalRedSocks] Restart failed for MAC " + device->MAC.str() + ": " + err.String() +
          ". Clearing traffic to avoid black hole.");
    (void)router_.ClearTraffic(ctx, device->MAC.str());
    return;
  }
  // Replaced in one step, never cleared first: see RestartAll.
  (void)router_.RedirectTraffic(ctx, device->MAC.str(), device->RedsocksPort);
}

}  // namespace ferrolane::core

// Taking a device off a failed endpoint: its instance stops, its redirect
// goes and its lease is given back, so that the rescue can lease it afresh.
#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

bool Lifecycle::MigrateDevice(const Context& ctx, const DevicePtr& device, bool isTested) {
  (void)ctx;  // everything here is a give-back, which the stop does not cut short
  // The tested device keeps a proxy it still has: a replacement, or the old
  // one after a failed or skipped report.
  if (isTested && registry_.Snapshot(device).ProxyConfig) return false;
  GiveBack back(*this);
  DeviceClaim claim = registry_.TryClaim(device);
  if (!claim || !claim.StillRegistered()) return false;

  if (auto lease = claim.Lease()) {
    (void)router_.StopRedSocks(back.ctx(), lease->ProxyID);
    // The tested device's lease was settled by its fault report.
    if (!isTested) release(back, CredentialOf(*device), lease->ProxyID);
  }
  (void)router_.ClearTraffic(back.ctx(), device->MAC.str());
  claim.SetLease(nullptr);
  return true;  // the claim ends here, before the rescue takes the device
}

}  // namespace ferrolane::core

// The rescue of a registered device left without a lease: a fresh lease,
// its instance and its redirect.
#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

void Lifecycle::RescueStrandedDevice(const Context& ctx, const DevicePtr& device) {
  GiveBack back(*this);
  DeviceClaim claim = registry_.TryClaim(device);
  if (!claim || !claim.StillRegistered() || ctx.Done()) return;

  const AgentCredential& cred = CredentialOf(*device);
  const std::string& mac = device->MAC.str();
  auto [proxy, err] = centre_.AcquireProxy(ctx, cred, mac, "", "");
  if (err || !proxy) {
    print("[rescueStrandedDevice] AcquireProxy failed for stranded MAC " + mac + ": " + err.String());
    return;
  }
  // Unregistered meanwhile: its port may already serve another device.
  if (!claim.StillRegistered()) {
    release(back, cred, proxy->ProxyID);
    return;
  }
  // Stopping: the lease is kept in the record, saved, and started at the
  // next start (a running instance is stopped with the rest).
  if (ctx.Done()) {
    claim.SetLease(proxy);
    return;
  }
  if (auto startErr = router_.StartRedSocks(ctx, *proxy, device->RedsocksPort)) {
    if (ctx.Done()) {
      claim.SetLease(proxy);
      return;
    }
    release(back, cred, proxy->ProxyID);
    print("[rescueStrandedDevice] StartRedSocks failed for MAC " + mac + ": " + startErr.String());
    return;
  }
  if (ctx.Done()) {
    claim.SetLease(proxy);
    return;
  }
  (void)router_.ClearTraffic(ctx, mac);
  (void)router_.RedirectTraffic(ctx, mac, device->RedsocksPort);
  claim.SetLease(proxy);
  print("[rescueStrandedDevice] Successfully rescued MAC " + mac + ". New ProxyID: " + proxy->ProxyID);
}

}  // namespace ferrolane::core

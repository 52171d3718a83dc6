#include <mutex>

#include "core/device.h"
#include "pkg/console/console.h"

namespace ferrolane::core {
namespace {

class EndRecoveryOnExit {
 public:
  EndRecoveryOnExit(DeviceManager& dm, DevicePtr device) : dm_(dm), device_(std::move(device)) {}
  ~EndRecoveryOnExit() { dm_.EndRecovery(device_); }
  EndRecoveryOnExit(const EndRecoveryOnExit&) = delete;
  EndRecoveryOnExit& operator=(const EndRecoveryOnExit&) = delete;

 private:
  DeviceManager& dm_;
  DevicePtr device_;
};

void Say(const std::string& text) { console::Println("[renewProxyFromSweep] " + text); }

}  // namespace

void DeviceManager::renewProxyFromSweep(const DevicePtr& device) {
  std::shared_ptr<ProxyConfig> oldLease;
  {
    std::unique_lock lock(mu);
    if (device->Renewing || !device->ProxyConfig) return;
    device->Renewing = true;
    oldLease = device->ProxyConfig;
  }
  EndRecoveryOnExit release(*this, device);

  const Context ctx = Context::Background();
  const std::string& mac = device->MAC;
  // A record read back from an old state file may lack its credential; the
  // control centre then refuses the empty one instead of the daemon failing.
  const AgentCredential cred = device->Credential ? *device->Credential : AgentCredential{};
  const std::string& oldID = oldLease->ProxyID;  // never changes in place

  auto [expireAt, renewErr] = Central->RenewProxy(ctx, cred, oldID, "");
  if (!renewErr) {
    if (expireAt > 0) {
      Say("Renewed TTL for MAC " + mac + ". ProxyID: " + oldID + ", new ExpireAt: " + std::to_string(expireAt));
      {
        std::unique_lock lock(mu);
        oldLease->ExpireAt = expireAt;
      }
      asyncFlush();
    }
    return;
  }

  Say("RenewProxy failed for MAC " + mac + ": " + renewErr.String() + ". Triggering fallback.");
  auto [fresh, acquireErr] = Central->AcquireProxy(ctx, cred, mac, "", "");
  if (acquireErr) {
    Say("Both RenewProxy and AcquireProxy failed for MAC " + mac + ": " + acquireErr.String() +
        ". Keeping current proxy, will retry next cycle.");
    return;
  }
  if (!fresh) {
    Say("Fallback AcquireProxy returned no proxy for MAC " + mac + ". Keeping current proxy.");
    return;
  }

  if (Error e = Systm->UpdateRedSocks(ctx, oldID, *fresh, device->RedsocksPort); !e) {
    Say("Successfully replaced dead proxy for MAC " + mac + ". New ProxyID: " + fresh->ProxyID);
    SetLease(device, fresh);
    asyncFlush();
    Central->ReleaseProxy(ctx, cred, oldID);
    return;
  } else {
    Say("UpdateRedSocks failed for MAC " + mac + ": " + e.String() + ". Releasing leaked allocation " +
        fresh->ProxyID + ". Attempting to restart old proxy.");
  }
  Central->ReleaseProxy(ctx, cred, fresh->ProxyID);
  ProxyConfig old;
  {
    std::shared_lock lock(mu);
    old = *oldLease;
  }
  if (Systm->StartRedSocks(ctx, old, device->RedsocksPort)) {
    // The old instance is gone too: let the traffic out directly until the
    // sweep's rescue finds the device without a lease.
    Systm->ClearTraffic(ctx, mac);
    SetLease(device, nullptr);
  }
}

}  // namespace ferrolane::core

// Lease renewal: the centre extends the lease, or, when it refuses, a fresh
// lease replaces it in the running instance; a replacement that cannot be
// put in place is given back.
#include <string>

#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

void Lifecycle::Renew(const Context& ctx, const DevicePtr& device) {
  DeviceClaim claim = registry_.TryClaim(device);
  // Unregistered since the sweep listed it; once claimed, an unregistration
  // waits for this renewal to end.
  if (!claim || !claim.StillRegistered()) return;
  const std::optional<ProxyConfig> current = claim.Lease();
  if (!current) return;
  const ProxyConfig old = *current;
  auto say = [this](const std::string& text) { print("[renewProxyFromSweep] " + text); };

  const std::string& mac = device->MAC.str();
  const AgentCredential cred = CredentialOf(*device);

  // Asking runs under the caller's context, so that a shutdown does not wait
  // on a slow control centre; what a granted replacement sets off runs to
  // its end below under the give-back's context, shutdown or not, so that
  // no lease is left unaccounted.
  auto [expireAt, renewErr] = centre_.RenewProxy(ctx, cred, old.ProxyID, "");
  if (!renewErr) {
    if (expireAt > 0) {
      say("Renewed TTL for MAC " + mac + ". ProxyID: " + old.ProxyID + ", new ExpireAt: " + std::to_string(expireAt));
      auto renewed = std::make_shared<ProxyConfig>(old);
      renewed->ExpireAt = expireAt;
      claim.SetLease(std::move(renewed));
    }
    return;
  }

  // Cut short: the lease stays as it is until the next sweep.
  if (ctx.Done()) return;
  say("RenewProxy failed for MAC " + mac + ": " + renewErr.String() + ". Triggering fallback.");
  GiveBack back(*this);
  auto [fresh, acquireErr] = centre_.AcquireProxy(ctx, cred, mac, "", "");
  if (acquireErr) {
    say("Both RenewProxy and AcquireProxy failed for MAC " + mac + ": " + acquireErr.String() +
        ". Keeping current proxy, will retry next cycle.");
    return;
  }
  if (!fresh) {
    say("Fallback AcquireProxy returned no proxy for MAC " + mac + ". Keeping current proxy.");
    return;
  }

  if (Error e = router_.UpdateRedSocks(back.ctx(), old.ProxyID, *fresh, device->RedsocksPort); !e) {
    say("Successfully replaced dead proxy for MAC " + mac + ". New ProxyID: " + fresh->ProxyID);
    claim.SetLease(fresh);
    release(back, cred, old.ProxyID);
    return;
  } else {
    say("UpdateRedSocks failed for MAC " + mac + ": " + e.String() + ". Releasing leaked allocation " +
        fresh->ProxyID + ". Attempting to restart old proxy.");
  }
  // Undo: the replacement goes back, the old instance comes back.
  release(back, cred, fresh->ProxyID);
  if (router_.StartRedSocks(back.ctx(), old, device->RedsocksPort)) {
    // The old instance is gone too: let the traffic out directly until the
    // sweep's rescue finds the device without a lease.
    (void)router_.ClearTraffic(back.ctx(), mac);
    claim.SetLease(nullptr);
  }
}

}  // namespace ferrolane::core

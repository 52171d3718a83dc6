// Unregistration: the record leaves the registry first, then its redirect,
// instance, slot and lease are given back, under the give-back's own
// context whatever becomes of the caller.
#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

Error Lifecycle::Unregister(const Context& ctx, const MAC& mac) {
  KeyedLocks::Guard macLock = MACLocks.Lock(mac.str());
  return unregisterLocked(ctx, mac);
}

Error Lifecycle::UnregisterFor(const Context& ctx, const MAC& mac, const std::string& agentID,
                               bool& refused) {
  KeyedLocks::Guard macLock = MACLocks.Lock(mac.str());
  refused = false;
  if (DevicePtr d = registry_.GetDevice(mac)) {
    const ActiveDevice snap = registry_.Snapshot(d);
    if (snap.Credential && snap.Credential->AgentID != agentID) {
      refused = true;
      return Error::New("device registered to another agent");
    }
  }
  return unregisterLocked(ctx, mac);
}

Error Lifecycle::unregisterLocked(const Context& ctx, const MAC& mac) {
  // Counted before the registry changes, and nothing changes for a caller
  // already cancelled: the shutdown cancels requests in progress before it
  // waits for give-backs, so none removes a device after the state is saved.
  GiveBack back(*this);
  if (Error e = ctx.Err()) return e;
  auto [record, err] = registry_.Remove(ctx, mac);
  if (err) return err;
  // Nothing else holds the record now.
  const std::shared_ptr<ProxyConfig>& lease = record->ProxyConfig;
  (void)router_.ClearTraffic(back.ctx(), mac.str());
  if (lease) (void)router_.StopRedSocks(back.ctx(), lease->ProxyID);
  // The slot's port is free only once its instance has stopped: handed out
  // earlier, a registration in between would start on a port still taken.
  if (pool_ != nullptr) pool_->Release(record->Slot);
  if (lease) release(back, CredentialOf(*record), lease->ProxyID);
  return {};
}

}  // namespace ferrolane::core

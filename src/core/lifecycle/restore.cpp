// Restore after a restart: the saved devices come back, and each that holds
// a lease gets its instance and redirect again.
#include <vector>

#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

Error Lifecycle::Restore(const Context& ctx) {
  auto [records, err] = registry_.LoadState();
  if (err) return err;
  std::vector<AgentCredential> statics;
  if (auth_ != nullptr) statics = auth_->GetCredentials().first;
  // Nothing else runs yet, so the records may be read without the lock.
  for (const DevicePtr& record : records) {
    if (auth_ != nullptr && record->Credential) {
      const AgentCredential& c = *record->Credential;
      bool isStatic = false;
      for (const auto& s : statics) isStatic = isStatic || s.APIKey == c.APIKey;
      if (!isStatic) admit(c);
    }
    if (pool_ != nullptr) pool_->MarkUsed(record->Slot);
    if (!record->ProxyConfig) continue;
    // A device whose instance does not start stays unredirected; the proxy
    // sweep finds the instance dead and restarts it.
    if (router_.StartRedSocks(ctx, *record->ProxyConfig, record->RedsocksPort).ok()) {
      (void)router_.ClearTraffic(ctx, record->MAC.str());
      (void)router_.RedirectTraffic(ctx, record->MAC.str(), record->RedsocksPort);
    }
  }
  return {};
}

}  // namespace ferrolane::core

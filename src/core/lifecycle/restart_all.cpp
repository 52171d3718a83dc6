// Restart of every instance (upstream back, or too many stale sockets): each
// leased device not under repair is claimed, stopped, and started again.
#include <string>
#include <vector>

#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

std::int64_t Lifecycle::RestartAll(const Context& ctx, const std::string& reason) {
  const std::vector<DeviceClaim> claims = registry_.ClaimLeased();
  if (claims.empty()) return 0;
  auto say = [this](const std::string& text) { print("[RestartAllRedSocks] " + text); };

  say("Restarting " + std::to_string(claims.size()) + " redsocks instance(s), reason=" + reason);
  for (const auto& claim : claims) (void)router_.StopRedSocks(ctx, claim.Lease()->ProxyID);
  if (Error e = router_.FlushConntrack(ctx, "all")) say("FlushConntrack(all) failed: " + e.String());
  std::int64_t restarted = 0;
  for (const auto& claim : claims) {
    const ActiveDevice& d = *claim.device();  // MAC and port never change
    const ProxyConfig lease = *claim.Lease();
    if (Error e = router_.StartRedSocks(ctx, lease, d.RedsocksPort)) {
      say("StartRedSocks failed for MAC " + d.MAC.str() + " proxy " + lease.ProxyID + ": " + e.String() +
          ". Clearing traffic to avoid black hole.");
      (void)router_.ClearTraffic(ctx, d.MAC.str());
      continue;
    }
    // The redirect replaces the device's rule in one step: clearing it first
    // would let the device's traffic out directly in between.
    if (Error e = router_.RedirectTraffic(ctx, d.MAC.str(), d.RedsocksPort)) {
      say("RedirectTraffic failed for MAC " + d.MAC.str() + " port " + std::to_string(d.RedsocksPort) + ": " +
          e.String());
    }
    ++restarted;
  }
  return restarted;
}

}  // namespace ferrolane::core

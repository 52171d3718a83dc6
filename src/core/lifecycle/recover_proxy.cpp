// The fault report of a failed endpoint, made once for the endpoint through
// its first device, which moves onto the replacement the centre grants.
#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {

std::string FaultTypeFor(const Error& testErr) {
  if (testErr.Is(ErrorKind::kTimeout)) return "CONN_TIMEOUT";
  if (testErr.Is(ErrorKind::kRefused)) return "CONN_REFUSED";
  return "TARGET_UNREACHABLE";
}

void Lifecycle::RecoverProxy(const Context& ctx, const DevicePtr& device, const Error& testErr) {
  DeviceClaim claim = registry_.TryClaim(device);
  if (!claim || !claim.StillRegistered()) return;
  const auto old = claim.Lease();
  if (!old) return;  // nothing left to report

  const AgentCredential& cred = CredentialOf(*device);
  GiveBack back(*this);
  auto [replacement, err] =
      centre_.ReportFault(ctx, cred, old->ProxyID, FaultTypeFor(testErr), testErr.Message());
  if (err) return;
  (void)router_.StopRedSocks(ctx, old->ProxyID);

  if (replacement) {
    // Stopping: keep the lease in the record so that it is saved and started
    // again at the next start instead of being lost.
    if (ctx.Done()) {
      claim.SetLease(replacement);
      return;
    }
    if (auto startErr = router_.StartRedSocks(ctx, *replacement, device->RedsocksPort)) {
      // Cut short by the stop: kept the same way.
      if (ctx.Done()) {
        claim.SetLease(replacement);
        return;
      }
      print("[recoverProxy] StartRedSocks failed for MAC " + device->MAC.str() + ": " + startErr.String() +
            ". Releasing leaked new allocation " + replacement->ProxyID);
      release(back, cred, replacement->ProxyID);
      (void)router_.ClearTraffic(back.ctx(), device->MAC.str());
      claim.SetLease(nullptr);
      return;
    }
    claim.SetLease(replacement);
    return;
  }

  print("[recoverProxy] Server released old proxy " + old->ProxyID + " for MAC " + device->MAC.str() +
        ", but provided no replacement. Clearing traffic and marking proxy as nil to rescue later.");
  (void)router_.ClearTraffic(ctx, device->MAC.str());
  claim.SetLease(nullptr);
}

}  // namespace ferrolane::core

#include <semaphore>
#include <unordered_map>

#include "core/health.h"
#include "core/health_internal.h"

namespace ferrolane::core {

struct HealthChecker::Group {
  proxyEndpoint endpoint;
  ProxyConfig tested;  // the first device's lease as the sweep saw it
  std::vector<DevicePtr> devices;
};

std::string faultTypeFor(const std::string& errText) {
  if (errText.find("timeout") != std::string::npos) return "CONN_TIMEOUT";
  if (errText.find("refused") != std::string::npos) return "CONN_REFUSED";
  return "TARGET_UNREACHABLE";
}

void HealthChecker::sweepProxies(const Context& ctx) {
  const auto devices = dm->GetActiveDevices();
  if (upstreamWasDown) {
    print("[sweepProxies] Upstream interface " + upstreamInterface +
          " is down; skipping remote proxy checks to avoid false fault reports.");
    return;
  }
  if (shouldRecoverFromStaleSockets(ctx, devices)) {
    provisioner->RestartAll(ctx, "stale socket threshold exceeded");
    return;
  }

  TaskGroup tasks;
  std::vector<std::shared_ptr<Group>> groups;
  std::unordered_map<proxyEndpoint, std::shared_ptr<Group>, proxyEndpointHash> byEndpoint;
  for (const auto& device : devices) {
    if (ctx.Done()) break;
    const DeviceView v = viewOf(*dm, device);
    if (!v.lease) {
      if (!v.busy) tasks.Go([this, device] { rescueStrandedDevice(device); });
      continue;
    }
    if (v.lease->ExpireAt > 0 && !v.lease->ProxyID.empty() && !v.busy) {
      tasks.Go([this, device] { provisioner->Renew(repairCtx(), device); });
    }
    if (device->RedsocksPort > 0 && systm->CheckRedSocksAlive(ctx, v.lease->ProxyID)) {
      if (ctx.Done()) break;  // the check was cut short, not answered
      tasks.Go([this, device] { restartLocalRedSocks(device); });
      continue;
    }
    proxyEndpoint key{v.lease->ServerIP, v.lease->Port};
    auto& group = byEndpoint[key];
    if (!group) {
      group = std::make_shared<Group>(Group{key, *v.lease, {}});
      groups.push_back(group);
    }
    group->devices.push_back(device);
  }

  if (!ctx.Done()) {
    for (const auto& group : groups) {
      tasks.Go([this, ctx, group, &tasks] { probeEndpoint(ctx, group, tasks); });
    }
  }
  tasks.Wait();
}

void HealthChecker::probeEndpoint(const Context& ctx, const std::shared_ptr<Group>& group, TaskGroup& tasks) {
  Error last;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    last = systm->TestProxyAuth(ctx, group->tested);
    if (!last) return;
    // An ended loop gives no verdict: a test cut short must not be reported.
    if (!clock_->SleepFor(ctx, kProbeRetryWait)) return;
  }

  const DevicePtr tested = group->devices.front();
  print("[sweepProxies] Proxy endpoint " + group->endpoint.serverIP + ":" + std::to_string(group->endpoint.port) +
        " failed (affects " + std::to_string(group->devices.size()) + " device(s)). Reporting fault once.");
  recoverProxy(tested, last.Message());

  auto slots = std::make_shared<std::counting_semaphore<kRescueLimit>>(kRescueLimit);
  for (const auto& device : group->devices) {
    if (shuttingDown()) break;
    if (!migrateDevice(device, device->MAC == tested->MAC)) continue;
    tasks.Go([this, device, slots] {
      slots->acquire();
      struct Place {
        std::counting_semaphore<kRescueLimit>& s;
        ~Place() { s.release(); }
      } place{*slots};
      rescueStrandedDevice(device);
    });
  }
  dm->asyncFlush();
}

// Takes the device off the failed endpoint; true when it should be rescued.
bool HealthChecker::migrateDevice(const DevicePtr& device, bool isTested) {
  // The tested device keeps a proxy it still has: a replacement, or the old
  // one after a failed or skipped report.
  if (isTested && viewOf(*dm, device).lease) return false;
  RecoveryClaim claim(*dm, device);
  if (!claim || !stillRegistered(device)) return false;

  const Context& rctx = repairCtx();
  if (auto lease = viewOf(*dm, device).lease) {
    (void)systm->StopRedSocks(rctx, lease->ProxyID);
    if (!isTested) (void)central->ReleaseProxy(rctx, credentialOf(device), lease->ProxyID);
  }
  (void)systm->ClearTraffic(rctx, device->MAC);
  dm->SetLease(device, nullptr);
  return true;  // the claim ends here, before the rescue takes the device
}

void HealthChecker::recoverProxy(const DevicePtr& device, const std::string& errText) {
  RecoveryClaim claim(*dm, device);
  if (!claim || !stillRegistered(device)) return;
  const auto old = viewOf(*dm, device).lease;
  if (!old) return;  // nothing left to report

  const Context& rctx = repairCtx();
  const AgentCredential& cred = credentialOf(device);
  auto [replacement, err] = central->ReportFault(rctx, cred, old->ProxyID, faultTypeFor(errText), errText);
  if (err) return;
  (void)systm->StopRedSocks(rctx, old->ProxyID);

  if (replacement) {
    // Stopping: keep the lease in the record so that it is saved and started
    // again at the next start instead of being lost.
    if (shuttingDown()) {
      dm->SetLease(device, replacement);
      return;
    }
    if (auto startErr = systm->StartRedSocks(rctx, *replacement, device->RedsocksPort)) {
      // Cut short by the stop, whose context a release could no longer use.
      if (shuttingDown()) {
        dm->SetLease(device, replacement);
        return;
      }
      print("[recoverProxy] StartRedSocks failed for MAC " + device->MAC + ": " + startErr.String() +
            ". Releasing leaked new allocation " + replacement->ProxyID);
      (void)central->ReleaseProxy(rctx, cred, replacement->ProxyID);
      (void)systm->ClearTraffic(rctx, device->MAC);
      dm->SetLease(device, nullptr);
      return;
    }
    dm->SetLease(device, replacement);
    return;
  }

  print("[recoverProxy] Server released old proxy " + old->ProxyID + " for MAC " + device->MAC +
        ", but provided no replacement. Clearing traffic and marking proxy as nil to rescue later.");
  (void)systm->ClearTraffic(rctx, device->MAC);
  dm->SetLease(device, nullptr);
  dm->asyncFlush();
}

void HealthChecker::restartLocalRedSocks(const DevicePtr& device) {
  RecoveryClaim claim(*dm, device);
  if (!claim || !stillRegistered(device)) return;
  const auto lease = viewOf(*dm, device).lease;
  if (!lease) return;

  const Context& rctx = repairCtx();
  (void)systm->StopRedSocks(rctx, lease->ProxyID);
  if (auto err = systm->FlushConntrack(rctx, "all")) {
    print("[restartLocalRedSocks] FlushConntrack(all) failed: " + err.String());
  }
  if (shuttingDown()) return;
  if (auto err = systm->StartRedSocks(rctx, *lease, device->RedsocksPort)) {
    print("[restartLocalRedSocks] Restart failed for MAC " + device->MAC + ": " + err.String() +
          ". Clearing traffic to avoid black hole.");
    (void)systm->ClearTraffic(rctx, device->MAC);
    return;
  }
  (void)systm->ClearTraffic(rctx, device->MAC);
  (void)systm->RedirectTraffic(rctx, device->MAC, device->RedsocksPort);
}

void HealthChecker::rescueStrandedDevice(const DevicePtr& device) {
  RecoveryClaim claim(*dm, device);
  if (!claim || !stillRegistered(device) || shuttingDown()) return;

  const Context& rctx = repairCtx();
  const AgentCredential& cred = credentialOf(device);
  auto [proxy, err] = central->AcquireProxy(rctx, cred, device->MAC, "", "");
  if (err || !proxy) {
    print("[rescueStrandedDevice] AcquireProxy failed for stranded MAC " + device->MAC + ": " + err.String());
    return;
  }
  // Unregistered meanwhile: its port may already serve another device.
  if (!stillRegistered(device)) {
    (void)central->ReleaseProxy(rctx, cred, proxy->ProxyID);
    return;
  }
  if (shuttingDown()) {
    dm->SetLease(device, proxy);  // saved, and started at the next start
    dm->asyncFlush();
    return;
  }
  if (auto startErr = systm->StartRedSocks(rctx, *proxy, device->RedsocksPort)) {
    if (shuttingDown()) {
      dm->SetLease(device, proxy);  // cut short by the stop: saved, and started at the next start
      dm->asyncFlush();
      return;
    }
    (void)central->ReleaseProxy(rctx, cred, proxy->ProxyID);
    print("[rescueStrandedDevice] StartRedSocks failed for MAC " + device->MAC + ": " + startErr.String());
    return;
  }
  if (shuttingDown()) {
    dm->SetLease(device, proxy);  // the running instance is stopped with the rest
    dm->asyncFlush();
    return;
  }
  (void)systm->ClearTraffic(rctx, device->MAC);
  (void)systm->RedirectTraffic(rctx, device->MAC, device->RedsocksPort);
  dm->SetLease(device, proxy);
  dm->asyncFlush();
  print("[rescueStrandedDevice] Successfully rescued MAC " + device->MAC + ". New ProxyID: " + proxy->ProxyID);
}

}  // namespace ferrolane::core

/*
 * Sorts the active devices by what they need and runs the repairs as parallel tasks. Devices
 * without a lease are rescued, dead local instances restarted, and the rest grouped by endpoint so
 * that each endpoint is probed once. The checks follow the loop's context, while repairs use the
 * one that only Stop cancels. The sweep returns when its tasks have ended.
 */
#include <algorithm>
#include <semaphore>
#include <unordered_map>

#include "core/health.h"

namespace ferrolane::core {

struct HealthChecker::Group {
  proxyEndpoint endpoint;
  ProxyConfig tested;  // the first device's lease as the sweep saw it
  std::vector<DevicePtr> devices;
};

void HealthChecker::sweepProxies(const Context& ctx) {
  const auto devices = dm->GetActiveDevices();
  if (upstream_.wasDown) {
    print("[sweepProxies] Upstream interface " + opt_.upstreamInterface +
          " is down; skipping remote proxy checks to avoid false fault reports.");
    return;
  }
  if (shouldRecoverFromStaleSockets(ctx, devices)) {
    lifecycle->RestartAll(ctx, "stale socket threshold exceeded");
    return;
  }

  TaskGroup tasks;
  std::vector<std::shared_ptr<Group>> groups;
  std::unordered_map<proxyEndpoint, std::shared_ptr<Group>, proxyEndpointHash> byEndpoint;
  for (const auto& device : devices) {
    if (ctx.Done()) break;
    // One view serves the tests below, so the lease and the busy flag belong to the same moment.
    const DeviceView v = dm->View(device);
    if (!v.lease) {
      if (!v.busy) tasks.Go([this, device] { lifecycle->RescueStrandedDevice(repairCtx(), device); });
      continue;
    }
    // There is no continue here: a device due for renewal still has its instance checked and its
    // endpoint probed.
    if (v.lease->ExpireAt > 0 && !v.lease->ProxyID.empty() && !v.busy) {
      tasks.Go([this, device] { lifecycle->Renew(repairCtx(), device); });
    }
    // A true result is a failure. Such a device stays out of the groups, since its trouble is
    // local.
    if (device->RedsocksPort > 0 && systm->CheckRedSocksAlive(ctx, v.lease->ProxyID)) {
      if (ctx.Done()) break;  // the check was cut short, not answered
      tasks.Go([this, device] { lifecycle->RestartLocalRedSocks(repairCtx(), device); });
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

  // Probes start only after the grouping loop, because they read the device lists without a lock.
  if (!ctx.Done()) {
    for (const auto& group : groups) {
      // Probes add rescue tasks to this same group while Wait is running, so tasks must outlive
      // them.
      tasks.Go([this, ctx, group, &tasks] { probeEndpoint(ctx, group, tasks); });
    }
  }
  tasks.Wait();
}

void HealthChecker::probeEndpoint(const Context& ctx, const std::shared_ptr<Group>& group, TaskGroup& tasks) {
  Error last;
  for (int attempt = 0; attempt < opt_.probeAttempts; ++attempt) {
    // One success clears the endpoint. With three attempts and a 2 s wait, a verdict of failure
    // takes at least 6 s, as the last failure is followed by a wait too.
    last = systm->TestProxyAuth(ctx, group->tested);
    if (!last) return;
    // An ended loop gives no verdict: a test cut short must not be reported.
    if (!clock().SleepFor(ctx, opt_.probeRetryWait)) return;
  }

  const DevicePtr tested = group->devices.front();
  print("[sweepProxies] Proxy endpoint " + group->endpoint.serverIP + ":" + std::to_string(group->endpoint.port) +
        " failed (affects " + std::to_string(group->devices.size()) + " device(s)). Reporting fault once.");
  lifecycle->RecoverProxy(repairCtx(), tested, last);

  // Shared ownership, because the rescues outlive this function. At least one slot is needed, or
  // acquire would block for good; with 5 slots and 8 devices, three wait.
  auto slots = std::make_shared<std::counting_semaphore<>>(std::max<std::ptrdiff_t>(1, opt_.rescueLimit));
  for (const auto& device : group->devices) {
    if (shuttingDown()) break;
    if (!lifecycle->MigrateDevice(repairCtx(), device, device->MAC == tested->MAC)) continue;
    tasks.Go([this, device, slots] {
      slots->acquire();
      struct Place {
        std::counting_semaphore<>& s;
        ~Place() { s.release(); }
      } place{*slots};
      lifecycle->RescueStrandedDevice(repairCtx(), device);
    });
  }
}

}  // namespace ferrolane::core

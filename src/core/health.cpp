#include "core/health.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "pkg/console/console.h"

namespace ferrolane::core {
namespace {

// print() calls the sink without testing it, so it must be filled in before opt_ becomes const.
HealthOptions withDefaults(HealthOptions o) {
  if (!o.println) o.println = console::Println;
  return o;
}

}  // namespace

HealthChecker::HealthChecker(DeviceManager* dm, Lifecycle* lifecycle, CentralClient* central,
                             SystemController* systm, HealthOptions options)
    : dm(dm),
      lifecycle(lifecycle),
      central(central),
      systm(systm),
      opt_(withDefaults(std::move(options))),
      shutdown_(WithCancel(Context::Background())) {}

HealthChecker::~HealthChecker() { Stop(); }

std::unique_ptr<HealthChecker> NewHealthChecker(DeviceManager* dm, Lifecycle* lifecycle,
                                                CentralClient* central, SystemController* systm,
                                                HealthOptions options) {
  return std::make_unique<HealthChecker>(dm, lifecycle, central, systm, std::move(options));
}

// Whole check cycles per proxy sweep, rounded down: 45 s over 20 s gives 2, so a sweep falls due
// about every 40 s. The floor of 1 keeps the modulus in runCheckCycle from dividing by zero.
std::int64_t HealthChecker::proxySweepDivisor() const {
  if (opt_.checkInterval <= Duration::zero()) return 1;
  return std::max<std::int64_t>(1, opt_.proxyInterval / opt_.checkInterval);
}

void HealthChecker::Start(const Context& ctx) {
  auto [loop, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(runMu_);
    // The flag and the cancel function are set under one lock, so Stop either prevents this run or
    // finds the function that ends it.
    if (stopped_ || running_) return;
    running_ = true;
    cancelLoop_ = cancel;
  }

  TimerSet timers(clock());
  const int checkTimer = timers.Add(opt_.checkInterval);
  const int upstreamTimer = timers.Add(opt_.upstreamCheckInterval);
  const int provisionTimer = timers.Add(opt_.provisionInterval);
  const std::int64_t divisor = proxySweepDivisor();
  std::int64_t cycle = 0;

  for (;;) {
    const int fired = timers.Wait(loop);
    if (fired < 0) break;
    if (fired == checkTimer) {
      runCheckCycle(loop, cycle, divisor);
    } else if (fired == upstreamTimer) {
      checkUpstreamRecovery(loop);
    } else if (fired == provisionTimer && opt_.autoProvision) {
      autoProvisionDevices(loop);
    }
  }

  {
    std::lock_guard lock(runMu_);
    running_ = false;
    cancelLoop_ = CancelFunc();
  }
  runCv_.notify_all();
}

// The count rises before the test, so with a divisor of 2 the first proxy sweep comes in the
// second cycle.
void HealthChecker::runCheckCycle(const Context& ctx, std::int64_t& cycle, std::int64_t divisor) {
  sweep(ctx);
  ++cycle;
  if (ctx.Done()) return;
  if (cycle % divisor == 0) sweepProxies(ctx);
  if (ctx.Done()) return;
  sendAgentHeartbeat(ctx);
}

void HealthChecker::StartInBackground(const Context& ctx) {
  std::lock_guard lock(runMu_);
  if (stopped_ || background_.joinable()) return;
  // Start takes runMu_ itself, so the new thread waits there until this function returns. If Stop
  // gets the lock first, Start sees stopped_ and leaves, and the join still succeeds.
  background_ = std::thread([this, ctx] { Start(ctx); });
}

// Must not run on the loop's own thread, which would wait for itself. The thread object is moved
// out under the lock, so a later call finds nothing to join.
void HealthChecker::Stop() {
  CancelFunc cancelLoop;
  {
    std::lock_guard lock(runMu_);
    stopped_ = true;
    cancelLoop = cancelLoop_;
  }
  // Hooks of these contexts run on this thread; no lock of ours is held.
  shutdown_.second();
  cancelLoop();
  std::thread background;
  {
    std::unique_lock lock(runMu_);
    runCv_.wait(lock, [&] { return !running_; });
    background = std::move(background_);
  }
  if (background.joinable()) background.join();
}

void HealthChecker::sweep(const Context& ctx) {
  const auto devices = dm->GetActiveDevices();
  const std::int64_t now = clock().UnixNow();
  // The devices found active are written to the state file once, after the
  // sweep, not once each: every write costs a whole encoding and an fsync.
  bool refreshed = false;
  for (const auto& device : devices) {
    if (ctx.Done()) break;
    auto [active, err] = systm->IsDeviceActive(ctx, device->MAC.str());
    if (!err && active) {
      dm->SetLastSeen(device, clock().UnixNow());
      refreshed = true;
      continue;
    }
    // A query cut short by Stop says nothing about the device.
    if (ctx.Done()) break;
    const std::int64_t lastSeen = dm->View(device).lastSeenAt;
    // Saturating: LastSeenAt comes back from the state file unchecked.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, lastSeen, &age)) age = lastSeen < 0 ? INT64_MAX : INT64_MIN;
    // The MAC may have registered afresh since the snapshot; leave that record.
    if (age > opt_.timeoutGap && dm->IsRegistered(device)) (void)lifecycle->Unregister(ctx, device->MAC);
  }
  if (refreshed) dm->asyncFlush(/*refreshOnly=*/true);
}

std::string HealthChecker::heartbeatGatewayName() const {
  if (!opt_.gatewayName.empty()) return opt_.gatewayName;
  std::string host = systm->HostName();
  return host.empty() ? "OpenWrt-Unknown" : host;
}

void HealthChecker::sendAgentHeartbeat(const Context& ctx) {
  const std::string name = heartbeatGatewayName();
  const auto devices = dm->GetActiveDevices();

  // Grouped by credential record, not by equal contents.
  std::vector<std::pair<std::shared_ptr<AgentCredential>, std::vector<std::string>>> groups;
  std::unordered_map<const AgentCredential*, std::size_t> index;
  for (const auto& device : devices) {
    if (!device->Credential) continue;
    // groups.size() is read before the append, so it is the position the new group will take.
    auto [it, fresh] = index.emplace(device->Credential.get(), groups.size());
    if (fresh) groups.emplace_back(device->Credential, std::vector<std::string>{});
    std::string proxyID;
    if (auto lease = dm->View(device).lease) proxyID = std::move(lease->ProxyID);
    // A device without a lease still leaves its group in place, so its agent's heartbeat goes out
    // with an empty list.
    if (!proxyID.empty()) groups[it->second].second.push_back(std::move(proxyID));
  }

  for (const auto& [cred, proxyIDs] : groups) {
    if (ctx.Done()) return;
    ordered_json payload = ordered_json::object();
    payload["active_proxies"] = ordered_json::array();
    for (const auto& id : proxyIDs) payload["active_proxies"].push_back(id);
    // Written as a map: members in ascending key order.
    payload["gateway"] = name;
    payload["version"] = opt_.version;
    if (auto err = central->AgentHeartbeat(ctx, *cred, payload)) {
      print("[HealthChecker] Failed to send agent heartbeat for " + cred->AgentID + ": " + err.String());
    }
  }
}

}  // namespace ferrolane::core

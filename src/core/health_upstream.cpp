/*
 * Watches the upstream link and the number of stale connections, and restarts the instances when
 * either calls for it. Both checks keep their memory in upstream_ between ticks, without a lock,
 * as only the loop task calls them. While wasDown is set, the proxy sweep and auto-provisioning
 * stand still, so each path here must in time clear it.
 */
#include <climits>
#include <set>

#include "core/health.h"

namespace ferrolane::core {

void HealthChecker::checkUpstreamRecovery(const Context& ctx) {
  if (opt_.upstreamInterface.empty()) return;
  const std::string& iface = opt_.upstreamInterface;

  auto [up, err] = systm->CheckInterfaceUp(ctx, iface);
  if (err) {
    // Printed once per run of errors; the next check that gets an answer rearms it.
    if (!upstream_.checkErrorLogged) {
      print("[checkUpstreamRecovery] Failed to check upstream interface " + iface + ": " + err.String());
      upstream_.checkErrorLogged = true;
    }
    if (upstream_.wasDown) {
      ++upstream_.checkErrors;
      // Errors count only while the link is marked down. At the default limit of 12 and a 5 s
      // interval, the mark is lifted after about a minute, without restarting anything.
      if (upstream_.checkErrors >= opt_.upstreamErrorLimit) {
        print("[checkUpstreamRecovery] Interface " + iface + " check failed " + std::to_string(upstream_.checkErrors) +
              " consecutive times while upstreamWasDown=true. Auto-resetting to unblock provisioning.");
        upstream_.wasDown = false;
        upstream_.checkErrors = 0;
      }
    }
    return;
  }
  upstream_.checkErrorLogged = false;
  upstream_.checkErrors = 0;

  if (!up) {
    if (!upstream_.wasDown) {
      print("[checkUpstreamRecovery] Upstream interface " + iface +
            " is down; proxy checks will pause until recovery.");
    }
    upstream_.wasDown = true;
    return;
  }
  if (!upstream_.wasDown) return;

  if (opt_.upstreamRecoveryDelay > Duration::zero()) {
    // This sleep holds up the whole loop. If it is cut short, or the link drops again, wasDown
    // stays set and a later tick starts the confirmation anew.
    if (!clock().SleepFor(ctx, opt_.upstreamRecoveryDelay)) return;
    auto [stillUp, recheckErr] = systm->CheckInterfaceUp(ctx, iface);
    if (recheckErr) {
      print("[checkUpstreamRecovery] Failed to confirm upstream interface " + iface + " recovery: " +
            recheckErr.String() + ". Resetting upstreamWasDown anyway to avoid stuck state.");
      upstream_.wasDown = false;
      return;
    }
    if (!stillUp) {
      print("[checkUpstreamRecovery] Upstream interface " + iface + " dropped again during recovery debounce.");
      return;
    }
  }
  if (ctx.Done()) return;  // stopping: start nothing

  upstream_.wasDown = false;
  // The streak was measured on connections from before the restart, so it must not count towards
  // another one.
  upstream_.staleSocketHighChecks = 0;
  const std::int64_t restarted = lifecycle->RestartAll(ctx, "upstream interface recovered");
  print("[checkUpstreamRecovery] Upstream interface " + iface + " recovered; restarted " + std::to_string(restarted) +
        " redsocks instance(s) and flushed conntrack.");
}

bool HealthChecker::shouldRecoverFromStaleSockets(const Context& ctx, const std::vector<DevicePtr>& snapshot) {
  std::set<std::string> counted;
  std::int64_t sum = 0;
  for (const auto& device : snapshot) {
    const auto lease = dm->View(device).lease;
    if (!lease || lease->ServerIP.empty() || lease->Port <= 0) continue;
    const std::string endpoint = lease->ServerIP + ":" + std::to_string(lease->Port);
    // Devices sharing an endpoint would otherwise add the same connections several times: 12 stale
    // ones seen through three devices would read as 36 and pass a threshold of 30.
    if (!counted.insert(endpoint).second) continue;
    auto [count, err] = systm->CountStaleConnections(ctx, lease->ServerIP, lease->Port);
    if (err) {
      print("[shouldRecoverFromStaleSockets] Failed to count stale connections for " + endpoint + ": " + err.String());
      // An endpoint that cannot be counted adds nothing; the others still decide.
      continue;
    }
    if (__builtin_add_overflow(sum, count, &sum)) sum = count > 0 ? INT64_MAX : INT64_MIN;
  }

  // Strictly above: 30 is still fine and 31 is high. With a limit of 2, the first high reading
  // returns false and the second returns true and starts the streak over.
  if (sum > opt_.staleSocketThreshold) {
    ++upstream_.staleSocketHighChecks;
    print("[shouldRecoverFromStaleSockets] Stale connection count " + std::to_string(sum) + " exceeded threshold " +
          std::to_string(opt_.staleSocketThreshold) + " (" + std::to_string(upstream_.staleSocketHighChecks) + "/" +
          std::to_string(opt_.staleSocketConsecutiveLimit) + ")");
    if (upstream_.staleSocketHighChecks >= opt_.staleSocketConsecutiveLimit) {
      upstream_.staleSocketHighChecks = 0;
      return true;
    }
    return false;
  }
  if (upstream_.staleSocketHighChecks > 0) {
    print("[shouldRecoverFromStaleSockets] Stale connection count recovered: " + std::to_string(sum) +
          " <= " + std::to_string(opt_.staleSocketThreshold));
  }
  // One low reading ends the streak, so 31, 10, 31 triggers no restart.
  upstream_.staleSocketHighChecks = 0;
  return false;
}

}  // namespace ferrolane::core

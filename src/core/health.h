// The supervision loop: liveness of devices, agent heartbeats, proxy sweep
// and repair, upstream link watch, stale sockets and auto-provisioning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/loop_timers.h"
#include "core/lifecycle/lifecycle.h"
#include "core/types.h"
#include "pkg/context/context.h"

namespace ferrolane::core {

// What a checker is built from: its identity, the configured values and the
// built-in timings, which the defaults below are.
struct HealthOptions {
  using Duration = std::chrono::nanoseconds;

  std::string version;      // sent in every agent heartbeat
  std::string gatewayName;  // configured name; may be empty

  // Configured values. An empty upstream interface turns the upstream watch off.
  std::string upstreamInterface = "wwan2";
  bool autoProvision = false;
  std::string gatewayIP;
  std::string lanInterface;

  // Built-in timings and limits.
  Duration checkInterval = std::chrono::seconds(20);
  Duration proxyInterval = std::chrono::seconds(45);
  std::int64_t timeoutGap = 600;  // seconds
  Duration upstreamCheckInterval = std::chrono::seconds(5);
  Duration upstreamRecoveryDelay = std::chrono::seconds(5);
  std::int64_t upstreamErrorLimit = 12;
  std::int64_t staleSocketThreshold = 30;
  std::int64_t staleSocketConsecutiveLimit = 2;
  Duration provisionInterval = std::chrono::seconds(30);
  int probeAttempts = 3;
  Duration probeRetryWait = std::chrono::seconds(2);
  std::ptrdiff_t rescueLimit = 5;  // rescues of one failed endpoint at a time

  // Time (required) and the bracket-tagged output lines; standard output
  // when not given.
  std::shared_ptr<Clock> clock;
  std::function<void(std::string_view)> println;
};

// The upstream watch and the stale-socket counter as the loop left them.
struct UpstreamState {
  bool wasDown = false;
  bool checkErrorLogged = false;
  std::int64_t checkErrors = 0;
  std::int64_t staleSocketHighChecks = 0;
  bool operator==(const UpstreamState&) const = default;
};

class HealthChecker {
 public:
  using Duration = std::chrono::nanoseconds;

  // The collaborators are shared, not owned.
  HealthChecker(DeviceManager* dm, Lifecycle* lifecycle, CentralClient* central, SystemController* systm,
                HealthOptions options);
  ~HealthChecker();  // stops the loop
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Runs the loop on the caller's thread until ctx ends or Stop is called.
  void Start(const Context& ctx);
  // Runs Start on a thread of the checker's own.
  void StartInBackground(const Context& ctx);
  // Ends the loop: the step in progress and its repairs give up at their next
  // step, and Stop returns once the loop and every task it started have
  // ended. Afterwards no supervision step starts an instance or redirects
  // traffic, and Start returns at once.
  void Stop();

  // --- The loop's steps; called by the loop task only. ---
  void sweep(const Context& ctx);
  void sendAgentHeartbeat(const Context& ctx);
  void sweepProxies(const Context& ctx);
  void checkUpstreamRecovery(const Context& ctx);
  bool shouldRecoverFromStaleSockets(const Context& ctx, const std::vector<DevicePtr>& snapshot);
  void autoProvisionDevices(const Context& ctx);
  std::set<std::string> getRouterMACs();

  // The proxy sweep runs on every proxySweepDivisor()-th check cycle.
  std::int64_t proxySweepDivisor() const;
  // Read by the loop task, or once the loop has stopped.
  UpstreamState upstreamState() const { return upstream_; }

 private:
  // Fields, touched by the loop task only once Start runs.
  DeviceManager* dm;
  Lifecycle* lifecycle;
  CentralClient* central;
  SystemController* systm;
  const HealthOptions opt_;
  UpstreamState upstream_;

  struct Group;
  void probeEndpoint(const Context& ctx, const std::shared_ptr<Group>& group, TaskGroup& tasks);
  void provisionClient(const Context& ctx, const RouterConnectedDevice& client, const MAC& mac);
  void runCheckCycle(const Context& ctx, std::int64_t& cycle, std::int64_t divisor);
  bool shuttingDown() const { return shutdown_.first.Done(); }
  const Context& repairCtx() const { return shutdown_.first; }
  void print(std::string_view line) const { opt_.println(line); }
  Clock& clock() const { return *opt_.clock; }
  std::string heartbeatGatewayName() const;

  // Repairs run under this context, which only Stop cancels.
  std::pair<Context, CancelFunc> shutdown_;

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool stopped_ = false;
  bool running_ = false;
  CancelFunc cancelLoop_;
  std::thread background_;
};

std::unique_ptr<HealthChecker> NewHealthChecker(DeviceManager* dm, Lifecycle* lifecycle,
                                                CentralClient* central, SystemController* systm,
                                                HealthOptions options);

// Lower case, with every " ", ":" and "." turned into "-".
std::string sanitize(const std::string& text);

}  // namespace ferrolane::core

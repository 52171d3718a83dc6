// One full check cycle of the supervision loop (liveness sweep, proxy sweep,
// agent heartbeats) over 250 devices against the dry-run router and an
// instant centre, beside the cost of the router script runs the same cycle
// makes on a router: each recorded router action stands for one "sh" run,
// measured here as "sh -c true".
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "health/fakes.h"

using namespace ferrolane;
using namespace ferrolane::core;
using namespace ferrolane::healthtest;

extern char** environ;

namespace {

constexpr int kDevices = 250;
constexpr int kDevicesPerEndpoint = 5;

bool RunShTrue() {
  char sh[] = "sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ShTrueMillis() {
  constexpr int kRuns = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) RunShTrue();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRuns;
}

struct Fleet {
  system::DryRunRouter sys;
  FakeCentral central;
  std::unique_ptr<AuthManager> auth = NewAuthManager({});
  ResourcePool pool{12301, 1, kDevices};
  std::unique_ptr<DeviceManager> dm = NewDeviceManager(NewRealClock());
  Lifecycle life{*dm, auth.get(), &pool, sys, central, std::make_shared<FakeClock>(true), [](std::string_view) {}};
  std::unique_ptr<HealthChecker> hc;

  Fleet() {
    HealthOptions options;
    options.version = "v0.9.31";
    options.gatewayName = "bench";
    options.clock = std::make_shared<FakeClock>(true);
    options.println = [](std::string_view) {};
    hc = NewHealthChecker(dm.get(), &life, &central, &sys, std::move(options));
    sys.SetFirewallUp(true);
    sys.SetInterfaceUp("wwan2", true);
    for (int i = 0; i < kDevices; ++i) {
      char mac[18];
      std::snprintf(mac, sizeof(mac), "02:00:00:00:%02X:%02X", i / 256, i % 256);
      auto lease = Lease("p" + std::to_string(i), "10.0." + std::to_string(i / kDevicesPerEndpoint) + ".1", 1080,
                         1'900'000'000);
      const auto slot = pool.Allocate().value;
      sys.PutInstance(*lease, slot.RedsocksPort);
      sys.AddNeighbour("192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256 + 1), mac);
      (void)dm->AddDevice(MAC(mac), Cred(mac), lease, slot);
    }
  }
};

void BM_CheckCycle(benchmark::State& state) {
  Fleet fleet;
  const Context bg = Context::Background();
  std::size_t routerCalls = 0, centreCalls = 0;
  for (auto _ : state) {
    fleet.hc->sweep(bg);
    fleet.hc->sweepProxies(bg);
    fleet.hc->sendAgentHeartbeat(bg);
    state.PauseTiming();
    routerCalls = fleet.sys.Lines().size();
    centreCalls = fleet.central.calls.All().size();
    fleet.sys.ClearLines();
    fleet.central.calls.Clear();
    state.ResumeTiming();
  }
  const double shMs = ShTrueMillis();
  state.counters["devices"] = kDevices;
  state.counters["router_calls"] = static_cast<double>(routerCalls);
  state.counters["centre_calls"] = static_cast<double>(centreCalls);
  state.counters["sh_true_ms"] = shMs;
  // What the router calls alone cost when each is one script run.
  state.counters["scripts_ms"] = shMs * static_cast<double>(routerCalls);
}
BENCHMARK(BM_CheckCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunShTrue()) state.SkipWithError("sh -c true failed");
  }
}
BENCHMARK(BM_ShTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// A burst of heartbeats against the registry: how many times the temporary
// state file is actually written, and that it ends equal to the registry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/auth_manager.h"
#include "core/device.h"
#include "core/resource_pool.h"

using namespace ferrolane;
using namespace ferrolane::core;

namespace {

// Sizes the pool, the registry and the spread of heartbeats together.
constexpr int kDevices = 50;

// A file that cannot be opened reads as an empty string, which then shows up as a mismatch in the
// comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_HeartbeatBurst(benchmark::State& state) {
  const int heartbeats = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  std::string tmpl = (std::filesystem::temp_directory_path() / "fl-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());

  AuthManager auth({});
  ResourcePool pool(12301, 1, kDevices);
  auto sm = NewStateManager(dir + "/state.json");
  auto dm = NewDeviceManager(NewRealClock());
  dm->SetStateManager(sm.get());
  auto cred = std::make_shared<AgentCredential>(AgentCredential{"k", "s", "a", ""});
  for (int i = 0; i < kDevices; ++i) {
    auto lease = std::make_shared<ProxyConfig>(
        ProxyConfig{"p" + std::to_string(i), "socks5", "10.0.0.1", 1080, "u", "pw", 0, "", std::nullopt});
    dm->AddDevice(core::MAC("AA:BB:CC:DD:EE:" + std::to_string(i)), cred, lease, pool.Allocate().value);
  }
  dm->WaitFlushed();

  std::uint64_t writes = 0;
  std::uint64_t beats = 0;
  for (auto _ : state) {
    const std::uint64_t before = sm->WriteCount();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = t; i < heartbeats; i += threads) {
          dm->UpdateHeartbeat(core::MAC("aa:bb:cc:dd:ee:" + std::to_string(i % kDevices)));
        }
      });
    }
    for (auto& w : workers) w.join();
    dm->WaitFlushed();
    writes += sm->WriteCount() - before;
    beats += static_cast<std::uint64_t>(heartbeats);
  }

  DeviceMap registry;
  for (auto& d : dm->SnapshotAll()) registry[d.MAC.str()] = d;
  if (ReadAll(sm->TmpPath()) != StateManager::Encode(registry)) {
    state.SkipWithError("state file differs from the registry");
  }
  state.counters["heartbeats"] = static_cast<double>(beats);
  state.counters["file_writes"] = static_cast<double>(writes);
  state.counters["writes_per_heartbeat"] = beats ? static_cast<double>(writes) / static_cast<double>(beats) : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(beats));

  dm.reset();
  std::filesystem::remove_all(dir);
}

// Arguments are heartbeats, then threads. Real time is used because the work happens in worker
// threads, outside the main thread's CPU time.
BENCHMARK(BM_HeartbeatBurst)->Args({1000, 1})->Args({1000, 4})->Args({10000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The local API's cost over its parts.
//
//   bench_api_server                 registration over HTTP against the same
//                                    steps called directly (google-benchmark)
//   bench_api_server serve PORTFILE  serves the API with 50 registered devices
//                                    and a hello-world server on the same
//                                    front, writes "API HELLO" ports to
//                                    PORTFILE, and runs until killed (for wrk,
//                                    see api_wrk.sh)
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "api/front.h"
#include "api/server.h"
#include "core/auth_manager.h"
#include "core/config_manager.h"
#include "pkg/console/console.h"
#include "core/device.h"
#include "core/resource_pool.h"

using namespace ferrolane;

namespace {

// Instant stand-ins: what is measured is the API, not the outside world.
class NullCentral : public core::CentralClient {
 public:
  // Each call builds a new lease around the session text and a running number. Populate's first
  // device, with session 02:00:00:00:00:00, gets "p-02:00:00:00:00:00-0". The number keeps IDs
  // distinct even when the same address registers again and again, as both benchmarks do.
  Result<std::shared_ptr<core::ProxyConfig>> AcquireProxy(const Context&, const core::AgentCredential&,
                                                          const std::string& session, const std::string&,
                                                          const std::string&) override {
    auto p = std::make_shared<core::ProxyConfig>();
    p->ProxyID = "p-" + session + "-" + std::to_string(next++);
    p->Protocol = "socks5";
    p->ServerIP = "203.0.113.7";
    p->Port = 1080;
    p->ExpireAt = 1900000000;
    p->PublicIP = "198.51.100.1";
    p->Location = core::ProxyLocation{"Zhejiang", "Hangzhou", ""};
    return {p, {}};
  }
  Result<std::int64_t> RenewProxy(const Context&, const core::AgentCredential&, const std::string&,
                                  const std::string&) override {
    return {0, {}};
  }
  Error ReleaseProxy(const Context&, const core::AgentCredential&, const std::string&) override { return {}; }
  Result<std::shared_ptr<core::ProxyConfig>> ReportFault(const Context&, const core::AgentCredential&,
                                                         const std::string&, const std::string&,
                                                         const std::string&) override {
    // Success with a null lease, so a caller has to test the pointer separately from the error.
    return {nullptr, {}};
  }
  Error AgentHeartbeat(const Context&, const core::AgentCredential&, const jsonx::ordered_json&) override {
    return {};
  }

 private:
  // Atomic because the lease source can be used from more than one thread: Serve populates on the
  // main thread while the Gateway's serving thread already runs.
  std::atomic<int> next{0};
};

// Remembers nothing between calls. Actions succeed at once and queries give fixed answers, so a
// device counts as active and an interface as up whether or not anything was started for it.
class NullRouter : public core::SystemController {
 public:
  Error StartRedSocks(const Context&, const core::ProxyConfig&, std::int64_t) override { return {}; }
  Error StopRedSocks(const Context&, const std::string&) override { return {}; }
  Error UpdateRedSocks(const Context&, const std::string&, const core::ProxyConfig&, std::int64_t) override {
    return {};
  }
  Error CheckRedSocksAlive(const Context&, const std::string&) override { return {}; }
  Error RedirectTraffic(const Context&, const std::string&, std::int64_t) override { return {}; }
  Error ClearTraffic(const Context&, const std::string&) override { return {}; }
  Error FlushConntrack(const Context&, const std::string&) override { return {}; }
  Result<bool> IsDeviceActive(const Context&, const std::string&) override { return {true, {}}; }
  // The same address whatever is asked, and not one that MACOf or the request bodies use.
  Result<std::string> ResolveMAC(const Context&, const std::string&) override { return {"AA:00:00:00:00:00", {}}; }
  Error TestProxyAuth(const Context&, const core::ProxyConfig&) override { return {}; }
  Error TestTCPConnection(const Context&, const std::string&, std::int64_t) override { return {}; }
  Result<bool> CheckInterfaceUp(const Context&, const std::string&) override { return {true, {}}; }
  Result<std::int64_t> CountStaleConnections(const Context&, const std::string&, std::int64_t) override {
    return {0, {}};
  }
  Result<core::TCPConnectionStats> GetTCPConnectionStats(const Context&, const std::string&,
                                                        std::int64_t) override {
    return {{}, {}};
  }
  Result<std::vector<core::RouterConnectedDevice>> GetRouterConnectedDevices(const Context&) override {
    return {{}, {}};
  }
  Result<std::vector<core::DHCPLease>> GetDHCPLeases(const Context&) override { return {{}, {}}; }
  Result<std::vector<core::WiFiClient>> GetWiFiClients(const Context&) override { return {{}, {}}; }
  Error InitFirewall(const Context&) override { return {}; }
  Error CleanFirewall(const Context&) override { return {}; }
  Error SetupDomainWhitelist(const Context&, const std::vector<std::string>&) override { return {}; }
  Error RefreshDomainWhitelist(const Context&, const std::vector<std::string>&) override { return {}; }
  std::string HostName() override { return "bench"; }
  std::vector<core::HostInterface> HostInterfaces() override { return {}; }
  core::HostFigureTexts HostFigures() override { return {}; }
};

// Puts the low 16 bits of i into the last two octets, high byte first: 300 is 0x012C and gives
// "02:00:00:00:01:2C". Addresses are distinct for 0 to 65535, and 65536 gives the address of 0
// again.
std::string MACOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:00:00:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

// Declaration order matters here. Members are built from top to bottom and hold references or
// pointers to earlier ones: dm needs clock, life needs nearly everything above it, and cm needs
// the path of a file already written. Destruction runs the other way, so router goes before the
// objects it points to.
struct Gateway {
  NullCentral central;
  NullRouter sys;
  // The one accepted credential. Its key and secret must match the request bodies below and the
  // Validate calls in BM_RegisterParts.
  core::AuthManager auth{{{"bench-key", "bench-secret", "bench-agent", "Bench"}}};
  core::ResourcePool pool{12301, 1, 200};
  std::shared_ptr<Clock> clock = NewRealClock();
  core::DeviceManager dm{clock};
  core::Lifecycle life{dm, &auth, &pool, sys, central, clock, console::Println};
  // A configuration file as a router has one: /status reports from it.
  std::string configPath = WriteConfig();
  core::ConfigManager cm{configPath};
  std::unique_ptr<api::Server> router;
  std::thread serving;
  int port = 0;

  // Static because it runs as a member initialiser, while the Gateway is only partly built.
  // mkstemp replaces the X's in path itself, so the returned name is the real, unique one, and the
  // destructor removes that file.
  static std::string WriteConfig() {
    char path[] = "/tmp/fl-bench-config-XXXXXX";
    int fd = mkstemp(path);
    const std::string text =
        "gateway_name: bench-gw\nnetwork:\n  lan_interface: lo\n  gateway_ip: 192.168.1.1\n"
        "allowed_agents:\n  - {api_key: bench-key, api_secret: bench-secret, agent_id: bench-agent}\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
    return path;
  }

  // The configuration is loaded before the server that receives cm is created. Port 0 lets the
  // system choose a free port, and Bind comes before the thread starts so that port is known once
  // the constructor returns. The thread captures this, so a Gateway must stay where it was built.
  Gateway() {
    (void)cm.Load();
    router = api::NewServer({.dm = &dm, .lifecycle = &life, .auth = &auth, .systm = &sys, .cm = &cm, .clock = clock});
    port = router->Bind("127.0.0.1", 0).value;
    serving = std::thread([this] { router->Serve(); });
  }
  // Shutdown has to come first: it makes Serve return, and join would otherwise wait forever. The
  // join is needed too, since destroying a std::thread that is still joinable ends the program.
  // The file is removed only after serving has stopped.
  ~Gateway() {
    router->Shutdown(Context::Background());
    serving.join();
    unlink(configPath.c_str());
  }

  // Devices of distinct agents, as the pool's registrations would leave them.
  void Populate(int n) {
    // Device 3 gets key "k3", agent "agent-3" and address 02:00:00:00:00:03. Leases come straight
    // from central and entries go straight into dm, bypassing life and the router, so only the
    // registry and the pool change.
    for (int i = 0; i < n; ++i) {
      auto cred = std::make_shared<core::AgentCredential>(
          core::AgentCredential{"k" + std::to_string(i), "s", "agent-" + std::to_string(i), ""});
      auto lease = central.AcquireProxy(Context::Background(), *cred, MACOf(i), "", "").value;
      dm.AddDevice(core::MAC(MACOf(i)), cred, lease, pool.Allocate().value);
    }
  }
};

// The same address as key in BM_RegisterParts, which writes it in capitals, so both benchmarks
// register the same device.
const std::string kRegisterBody = R"({"api_key":"bench-key","api_secret":"bench-secret","mac":"02:aa:00:00:00:01"})";
const std::string kUnregisterBody = R"({"api_key":"bench-key","api_secret":"bench-secret","mac":"02:aa:00:00:00:01"})";

// One registration and its unregistration through the HTTP front, on a kept
// connection.
void BM_RegisterOverHTTP(benchmark::State& state) {
  // Built outside the loop, so starting the server and writing the configuration are not timed.
  Gateway gw;
  httplib::Client c("127.0.0.1", gw.port);
  c.set_keep_alive(true);
  // Sends small requests at once instead of letting Nagle's algorithm hold them back, which would
  // add waiting time to the result.
  c.set_tcp_nodelay(true);
  for (auto _ : state) {
    // One iteration is two requests. The unregistration undoes the registration, so the next round
    // starts from the same state.
    auto r = c.Post("/register", kRegisterBody, "application/json");
    auto u = c.Post("/unregister", kUnregisterBody, "application/json");
    // A result is empty when the transfer itself failed, so it is tested before its status is
    // read.
    if (!r || r->status != 200 || !u || u->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_RegisterOverHTTP);

// The same steps called directly: credential, registry look-ups, lease,
// slot, instance, redirect, registry entry; then the unregistration.
void BM_RegisterParts(benchmark::State& state) {
  Gateway gw;
  const Context ctx = Context::Background();
  const core::MAC key("02:AA:00:00:00:01");
  // A reference into key, which therefore has to outlive the loop.
  const std::string& mac = key.str();
  for (auto _ : state) {
    auto cred = gw.auth.Validate("bench-key", "bench-secret").value;
    // The look-up results are not used, and DoNotOptimize keeps the compiler from dropping the
    // work.
    benchmark::DoNotOptimize(gw.dm.GetDeviceByAgentID(cred.AgentID));
    benchmark::DoNotOptimize(gw.dm.GetDevice(key));
    auto lease = gw.central.AcquireProxy(ctx, cred, mac, "", "").value;
    auto slot = gw.pool.Allocate().value;
    gw.sys.StartRedSocks(ctx, *lease, slot.RedsocksPort);
    gw.sys.RedirectTraffic(ctx, mac, slot.RedsocksPort);
    gw.dm.AddDevice(key, std::make_shared<core::AgentCredential>(cred), lease, slot);
    // The credential check of the unregistration, which arrives as a request of its own over HTTP.
    gw.auth.Validate("bench-key", "bench-secret");
    auto removed = gw.dm.Remove(ctx, key).value;
    // The slot travels with the removed device. Without giving it back, the repeated Allocate
    // calls would use up the pool.
    gw.pool.Release(removed->Slot);
    gw.sys.ClearTraffic(ctx, mac);
    gw.sys.StopRedSocks(ctx, lease->ProxyID);
    gw.central.ReleaseProxy(ctx, cred, lease->ProxyID);
  }
}
BENCHMARK(BM_RegisterParts);

int Serve(const char* portFile) {
  // Static objects live until the process ends, which suits a function that never returns. It also
  // lets the detached thread below use hello without capturing it.
  static Gateway gw;
  gw.Populate(50);
  // The baseline: the same front answering a fixed text.
  static api::Front hello(api::FrontLimits{}, api::FrontHooks{
                                                  [](api::Request&, api::Writer&) { return false; },
                                                  [](api::Writer& w, api::Request&) {
                                                    w.SetContent("hello\n", "text/plain");
                                                  },
                                                  [](api::Writer& w, int status) { w.status = status; },
                                                  [](api::FrontEvent, const std::string&) {},
                                              },
                                 NewRealClock());
  int helloPort = hello.Bind("127.0.0.1", 0).value;
  std::thread([] { hello.Serve(); }).detach();
  // Written only once both ports are bound, for example "40001 40002". The temporary stream closes
  // at the end of the statement, so the text is in the file before the wait begins.
  std::ofstream(portFile) << gw.port << " " << helloPort << "\n";
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library parses the arguments. Any other argument count or word
  // falls through to the benchmarks.
  if (argc == 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

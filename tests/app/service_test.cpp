// The service assembly: what it builds from the settings, the restore before
// the first request, and the teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/service.h"
#include "core/state_manager.h"
#include "infra/system/dry_run.h"
#include "support/captured_log.h"
#include "support/files.h"

namespace ferrolane::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ferrolane::testing::CapturedLog;
using ferrolane::testing::TempDir;

namespace fs = std::filesystem;

core::ActiveDevice RestoredDevice() {
  core::ActiveDevice d;
  d.MAC = core::MAC("AA:00:00:00:00:01");
  d.Credential = std::make_shared<core::AgentCredential>(core::AgentCredential{"key-a", "secret-a", "agent-a", "A"});
  d.ProxyConfig = std::make_shared<core::ProxyConfig>();
  d.ProxyConfig->ProxyID = "p-restored";
  d.ProxyConfig->Protocol = "socks5";
  d.ProxyConfig->ServerIP = "203.0.113.7";
  d.ProxyConfig->Port = 1080;
  d.LastSeenAt = 1700000000;
  d.Slot = 4;
  d.MarkID = 5;
  d.RedsocksPort = 12305;
  return d;
}

// Holds what Assemble takes by reference, so these members outlive the service that each test
// creates as a local. The directory is declared first because the configuration manager's path is
// built from it, and it is therefore destroyed last.
class ServiceTest : public ::testing::Test {
 protected:
  // Without a configuration the whitelist stays empty. The credential, the state file and the
  // unreachable control centre are the same in both cases.
  StartupSettings Settings(std::shared_ptr<core::GatewayConfig> cfg = nullptr) {
    StartupSettings s;
    s.config = std::move(cfg);
    s.staticCredentials = {{"key-a", "secret-a", "agent-a", "A"}};
    s.stateFilePath = dir.path + "/state.json";
    s.controlCenterURL = "https://127.0.0.1:1";  // nothing listens there
    if (s.config) s.whitelistDomains = s.config->WhitelistDomains;
    return s;
  }

  httplib::Client Client(Service& svc) {
    // The tests ask for port 0, so the real port has to be read back from the service.
    std::int64_t port = svc.ListeningPort();
    EXPECT_GT(port, 0);
    return httplib::Client("127.0.0.1", static_cast<int>(port));
  }

  TempDir dir;
  CapturedLog captured;
  system::DryRunRouter router;  // its firewall up, as the start leaves it
  std::unique_ptr<core::ConfigManager> cm = core::NewConfigManager(dir.path + "/missing.yaml");
};

TEST_F(ServiceTest, WithoutConfigurationRunsOnDefaults) {
  auto svc = Assemble(Settings(), captured.log, router, *cm, captured.ring, 0);
  auto c = Client(*svc);
  auto status = c.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  // The wiring reaches the control-centre client, which finds nobody there.
  auto reg = c.Post("/register", R"({"api_key":"key-a","api_secret":"secret-a","mac":"aa:00:00:00:00:02"})",
                    "application/json");
  ASSERT_TRUE(reg);
  // An unreachable control centre makes the service answer 503; the request itself was accepted
  // and the credential recognised.
  EXPECT_EQ(reg->status, 503);
  EXPECT_THAT(reg->body, HasSubstr("failed to acquire proxy: "));

  // The log ring handed to the API is the logger's.
  auto logs = c.Get("/logs");
  ASSERT_TRUE(logs);
  EXPECT_THAT(logs->body, HasSubstr("Gateway Internal HTTP Server broadcasting"));

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  svc->Teardown(ctx);
  auto lines = captured.Lines();
  EXPECT_THAT(lines, Contains("info ResourcePool initialized with defaults maxDevices=50"));
  EXPECT_THAT(lines, Contains("info Restoring local persistence states from router reboot..."));
  // This line logs the port that was asked for, 0, and not the one the system assigned.
  EXPECT_THAT(lines, Contains("info Gateway Internal HTTP Server broadcasting port=0"));
  EXPECT_THAT(lines, Contains("info Suspending local proxy services, keeping configurations intact for next boot..."));
  // With no configuration neither the health checker's settings nor a whitelist task may show up
  // in the log.
  for (const auto& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr("HealthChecker configured")));
    EXPECT_THAT(l, Not(HasSubstr("whitelist")));
  }
  EXPECT_TRUE(fs::exists(dir.path + "/state.json")) << "the persistent copy is written at teardown";
}

TEST_F(ServiceTest, ConfiguredValuesReachThePoolTheCheckerAndTheRefresher) {
  auto [cfg, err] = core::ParseConfig(R"(
gateway_name: gw
whitelist_domains: [example.com]
network:
  gateway_ip: 192.168.1.1
  lan_interface: br-lan
  upstream_interface: ""
  redsocks_port_start: 20000
  mark_id_start: 0
  max_devices: 10
allowed_agents:
  - {api_key: key-a, api_secret: secret-a, agent_id: agent-a}
)");
  ASSERT_FALSE(err) << err.String();
  auto svc = Assemble(Settings(std::make_shared<core::GatewayConfig>(cfg)), captured.log, router, *cm,
                      captured.ring, 0);
  ASSERT_GT(svc->ListeningPort(), 0);
  auto lines = captured.Lines();
  // The port start and the size are taken as configured, but a mark start of 0 turns into 1.
  EXPECT_THAT(lines, Contains("info ResourcePool initialized markStart=1 maxDevices=10 portStart=20000"));
  // The empty upstream interface is logged as configured. The value used in its place is the
  // subject of the SupervisionOptions test below.
  EXPECT_THAT(lines, Contains("info HealthChecker configured autoProvision=false gatewayIP=192.168.1.1 "
                              "lanInterface=br-lan upstreamInterface="));
  // The counterpart of the test above: one configured domain is enough to start the refresh.
  EXPECT_THAT(lines, Contains(HasSubstr("whitelist refresh task started")));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  svc->Teardown(ctx);
}

TEST(SupervisionOptions, ConfigurationOverBuiltInValues) {
  // Just the fields compared here, with a defaulted equality so that one EXPECT_EQ covers all
  // five. Their order is gateway name, upstream, auto-provisioning, gateway address, LAN
  // interface.
  struct Want {
    std::string gatewayName, upstream;
    bool autoProvision;
    std::string gatewayIP, lan;
    bool operator==(const Want&) const = default;
  };
  auto seen = [](const core::HealthOptions& o) {
    return Want{o.gatewayName, o.upstreamInterface, o.autoProvision, o.gatewayIP, o.lanInterface};
  };
  core::GatewayConfig cfg;
  cfg.GatewayName = "gw";
  cfg.AutoProvision = true;
  cfg.Network.GatewayIP = "192.168.1.1";
  cfg.Network.LANInterface = "br-lan";

  const auto none = SupervisionOptions(nullptr);
  // A null configuration is allowed and leaves the built-in values, of which the upstream
  // interface is the only one of the five that isn't empty or false.
  EXPECT_EQ(seen(none), (Want{"", "wwan2", false, "", ""}));
  EXPECT_EQ(none.version, "v0.9.31");
  EXPECT_EQ(seen(SupervisionOptions(&cfg)), (Want{"gw", "wwan2", true, "192.168.1.1", "br-lan"}));  // empty keeps it
  cfg.Network.UpstreamInterface = "wwan0";
  EXPECT_EQ(seen(SupervisionOptions(&cfg)), (Want{"gw", "wwan0", true, "192.168.1.1", "br-lan"}));
}

TEST_F(ServiceTest, RestoresTheLastRunBeforeServingAndSuspendsAtTeardown) {
  {
    // Writes the state file the way a previous run would, before the service that has to read it
    // is assembled.
    core::StateManager sm(dir.path + "/state.json");
    ASSERT_FALSE(sm.Persist({{"AA:00:00:00:00:01", RestoredDevice()}}));
  }
  router.SetFirewallUp(true);
  auto svc = Assemble(Settings(), captured.log, router, *cm, captured.ring, 0);
  auto c = Client(*svc);
  // The first request already finds the device, so the restore is done before anything is served.
  auto devices = c.Get("/devices");
  ASSERT_TRUE(devices);
  EXPECT_THAT(devices->body, HasSubstr(R"("mac":"AA:00:00:00:00:01")"));
  EXPECT_THAT(devices->body, HasSubstr(R"("redsocks_port":12305)"));
  // The saved port 12305 is used again, not a newly allocated one. The double space is an empty
  // argument; the restored proxy has neither user nor password.
  EXPECT_THAT(router.Lines("start-redsocks.sh"),
              ElementsAre("start-redsocks.sh p-restored 203.0.113.7 1080 socks5  - 12305"));
  EXPECT_THAT(router.Lines("add-device-proxy.sh"), ElementsAre("add-device-proxy.sh AA:00:00:00:00:01 12305"));
  EXPECT_EQ(router.Running(), std::set<std::string>{"p-restored"});

  // Forgets the commands of the restore, so the checks below see only those that Teardown runs.
  router.ClearLines();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  svc->Teardown(ctx);
  EXPECT_THAT(router.Lines("stop-redsocks.sh"), ElementsAre("stop-redsocks.sh p-restored"));
  EXPECT_THAT(router.Lines("start-redsocks.sh"), IsEmpty());
  EXPECT_THAT(router.Lines("add-device-proxy.sh"), IsEmpty());
  EXPECT_TRUE(router.Running().empty());
  // A fresh manager reads the file from disk: suspending stops the proxy but keeps the device.
  core::StateManager sm(dir.path + "/state.json");
  auto [loaded, loadErr] = sm.Load();
  EXPECT_EQ(loaded.count("AA:00:00:00:00:01"), 1u) << "the device waits in the state file for the next start";
}

TEST_F(ServiceTest, TeardownLetsARequestInProgressFinish) {
  // The hook fulfils entered once the request is inside it, then blocks until the test fulfils
  // release. This holds the request open without relying on sleeps. A promise can be fulfilled
  // only once, so the hook must reach this script a single time.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  router.SetHook([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    // Only the address lookup is held up; other scripts pass straight through.
    if (a.script != "resolve-mac.sh") return std::nullopt;
    entered.set_value();
    released.wait();
    // Adding the neighbour gives the lookup a MAC address to find, so the heartbeat gets as far as
    // the check for a registered device and ends in 404.
    router.AddNeighbour(a.args.at(0), "aa:00:00:00:00:07");
    return std::nullopt;
  });
  auto svc = Assemble(Settings(), captured.log, router, *cm, captured.ring, 0);
  const int port = static_cast<int>(svc->ListeningPort());
  auto inFlight = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    // The body names no MAC address, which is what makes the service run resolve-mac.sh and enter
    // the hook.
    auto r = c.Post("/heartbeat", R"({"api_key":"key-a","api_secret":"secret-a"})", "application/json");
    return r ? r->status : -1;
  });
  // Teardown may start only when the request is known to be in progress; otherwise it could close
  // the server before the request arrives.
  entered.get_future().wait();

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // Teardown waits for the open request, so it needs its own thread: this one still has to release
  // that request.
  auto teardown = std::async(std::launch::async, [&] { svc->Teardown(ctx); });
  // Once new connections are refused, the server has stopped accepting and
  // is waiting for the request above.
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    if (refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked before the release: the proxies must not be suspended while a request is still being
  // handled.
  EXPECT_THAT(captured.Lines(), Not(Contains(HasSubstr("Suspending"))));
  release.set_value();
  EXPECT_EQ(inFlight.get(), 404) << "answered: the device is not registered";
  teardown.get();
  EXPECT_THAT(captured.Lines(), Contains(HasSubstr("Suspending")));
}

TEST(ServiceDeathTest, PortInUseEndsTheProcess) {
  // The threadsafe style re-executes the test binary, which an emulated
  // build cannot do without binfmt_misc; there the child is a plain fork.
  if (std::getenv("FL_EXEC_PREFIX") == nullptr) GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child runs this test from the start, so it occupies a port of its
  // own here; a forked child inherits the parent's socket. Either way the port is taken when the
  // service tries to bind it.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  // The block runs in a child process, whose exit status must be 1 and whose standard error must
  // match the expression. The loop at its end keeps the child alive until the failed bind ends it;
  // should that not happen, the test would hang instead of passing.
  EXPECT_EXIT(
      {
        // Nothing here writes a file, and the child never runs destructors,
        // so it gets paths that need no directory of its own.
        const std::string dir = "/nonexistent/ferrolane-death-test";
        system::DryRunRouter router;
        auto cm = core::NewConfigManager(dir + "/missing.yaml");
        logging::Logger log({logging::NewConsoleSink()});
        StartupSettings s;
        s.stateFilePath = dir + "/state.json";
        s.controlCenterURL = "https://127.0.0.1:1";
        auto svc = Assemble(s, log, router, *cm, logbuf::New(10), port);
        svc->ListeningPort();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(1), "Fatal HTTP runtime crash.*[Aa]ddress already in use");
  close(busy);
}

}  // namespace
}  // namespace ferrolane::app

/*
 * Exercises the start and end of the program's life: reading the command line, finding fallback
 * credentials, preparing the settings and shutting down. The startup tests run PrepareStartup
 * against a router that records script calls and a captured log, then compare both with the
 * returned settings. A configuration that fails to load leads to development defaults with a null
 * config, and failing firewall or whitelist scripts give warnings, not an abort. Shutdown is
 * checked for the one deadline its steps share.
 */
#include "app/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "infra/system/dry_run.h"
#include "support/captured_log.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace ferrolane::app {
namespace {

using ::testing::ElementsAre;
using ferrolane::system::DryRunRouter;
using ferrolane::system::RouterStep;
using ferrolane::testing::CapturedLog;
using ferrolane::testing::ScopedEnv;
using ferrolane::testing::TempDir;

namespace fs = std::filesystem;

// PrepareStartup logs this first, before the configuration is known to be usable.
const char* kInitMsg = "info Initializing Ferrolane Firewall (Default DROP / REDIRECT chains)...";

TEST(ParseCommandLine, ExitStatuses) {
  // No status means the program goes on; 0 is a request for help and 2 a bad argument.
  struct Case {
    std::vector<const char*> args;
    std::optional<int> status;
    std::int64_t port;
  };
  const Case cases[] = {
      {{"ferrolane"}, std::nullopt, 8080},
      {{"ferrolane", "-port", "9000"}, std::nullopt, 9000},
      {{"ferrolane", "-h"}, 0, 8080},
      {{"ferrolane", "-port", "abc"}, 2, 8080},
      {{"ferrolane", "-bogus"}, 2, 8080},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    CommandLine cl;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto status = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), cl);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.args.back();
    // A rejected -port value leaves the default 8080 in place.
    EXPECT_EQ(cl.port, c.port) << c.args.back();
    EXPECT_EQ(cl.configPath, "/etc/ferrolane/config.yaml");
    // Help goes to standard output, usage after an error to standard error together with the
    // argument at fault.
    if (c.status == 0) {
      EXPECT_THAT(out, ::testing::HasSubstr("Path to YAML config file"));
    }
    if (c.status == 2) {
      EXPECT_THAT(err, ::testing::HasSubstr("Usage of ferrolane:")) << c.args.back();
      EXPECT_THAT(err, ::testing::HasSubstr(c.args.back())) << c.args.back();
    }
  }
}

TEST(FallbackCredential, Sources) {
  TempDir dir;
  // Covers what the parser must accept: a comment, a blank line, spaces around key and value, and
  // a value with its own equals sign. The split is at the first one, giving file=secret.
  const std::string file = dir.Write("dev-credentials",
                                     "# issued for the lab\n"
                                     "  api_key = file-key \n"
                                     "\n"
                                     "api_secret=file=secret\n");
  struct Case {
    const char* name;
    const char* envKey;
    const char* envSecret;
    std::string path;
    std::string wantKey, wantSecret;  // empty wantSecret: an unknown one
  };
  // A pair comes from one source as a whole. Half a pair in the environment gives way to the file,
  // and a file with just api_key=k yields neither half, so the key is empty too.
  const Case cases[] = {
      {"environment", "env-key", "env-secret", file, "env-key", "env-secret"},
      {"half an environment pair falls to the file", "env-key", nullptr, file, "file-key", "file=secret"},
      {"file", nullptr, nullptr, file, "file-key", "file=secret"},
      {"nothing", nullptr, nullptr, dir.Path("missing"), "", ""},
      {"file without a secret", nullptr, nullptr, dir.Write("half", "api_key=k\n"), "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv k("FERROLANE_DEV_API_KEY", c.envKey);
    ScopedEnv s("FERROLANE_DEV_API_SECRET", c.envSecret);
    core::AgentCredential cred = FallbackCredential(c.path);
    EXPECT_EQ(cred.AgentID, "agent-dev") << c.name;
    EXPECT_EQ(cred.AgentName, "") << c.name;
    EXPECT_EQ(cred.APIKey, c.wantKey) << c.name;
    if (!c.wantSecret.empty()) {
      EXPECT_EQ(cred.APISecret, c.wantSecret) << c.name;
    } else {
      // No pair configured: never an empty secret that an agent could match.
      EXPECT_EQ(cred.APISecret.size(), 64u) << c.name;
      // A second call gives another secret, so the caller must hold on to one result instead of
      // asking again.
      EXPECT_NE(cred.APISecret, FallbackCredential(c.path).APISecret) << c.name;
    }
  }
}

TEST(ScriptVariablesFor, PortAndInterface) {
  // A default GatewayConfig has UDP proxying on and no LAN interface, which is why noIface expects
  // "on" without setting it.
  core::GatewayConfig withIface;
  withIface.Network.LANInterface = "br-guard";
  core::GatewayConfig noIface;
  core::GatewayConfig noUDP;
  noUDP.Network.ProxyUDP = false;
  const struct {
    const char* name;
    std::int64_t port;
    const core::GatewayConfig* cfg;
    ScriptVariables want;
  } cases[] = {
      {"port and interface",
       18193,
       &withIface,
       {{"FERROLANE_API_PORT", "18193"}, {"FERROLANE_LAN_IFACE", "br-guard"}, {"FERROLANE_PROXY_UDP", "on"}}},
      {"no interface configured", 8080, &noIface, {{"FERROLANE_API_PORT", "8080"}, {"FERROLANE_PROXY_UDP", "on"}}},
      {"UDP turned off", 8080, &noUDP, {{"FERROLANE_API_PORT", "8080"}, {"FERROLANE_PROXY_UDP", "off"}}},
      // Without a file the scripts keep their own defaults.
      {"development defaults", 8080, nullptr, {{"FERROLANE_API_PORT", "8080"}}},
      // Any free port is not known before the bind: the scripts keep theirs.
      {"port 0", 0, &withIface, {{"FERROLANE_LAN_IFACE", "br-guard"}, {"FERROLANE_PROXY_UDP", "on"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptVariablesFor(c.port, c.cfg), c.want) << c.name;
}

TEST(PrepareStartup, MissingConfigUsesDevDefaults) {
  TempDir dir;
  // A full pair in the environment makes the credentials below predictable; without it the secret
  // could be a fresh one per call.
  ScopedEnv k("FERROLANE_DEV_API_KEY", "dev-key");
  ScopedEnv s("FERROLANE_DEV_API_SECRET", "dev-secret");
  DryRunRouter router;
  // The firewall script fails, yet startup must go on to the configuration and return settings.
  router.FailOn("init-firewall.sh", RouterStep::Fail("exit status 3"));
  CapturedLog cap;
  CommandLine cl{dir.Path("config.yaml"), 8080};
  auto cm = core::NewConfigManager(cl.configPath);

  StartupSettings st = PrepareStartup(cl, cap.log, router, *cm);

  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kInitMsg);
  EXPECT_EQ(lines[1], "warn InitFirewall encountered execution warning error=exit status 3");
  // Just the ends are compared: the text between them is the reason the read failed.
  EXPECT_THAT(lines[2], ::testing::StartsWith("warn Config file not loaded, using dev defaults error=read config file: "));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" path=" + cl.configPath));
  EXPECT_EQ(st.config, nullptr);
  EXPECT_EQ(st.stateFilePath, "/etc/ferrolane/state.json");
  EXPECT_EQ(st.controlCenterURL, DefaultControlCenterURL());
  EXPECT_TRUE(st.whitelistDomains.empty());
  ASSERT_EQ(st.staticCredentials.size(), 1u);
  EXPECT_EQ(st.staticCredentials[0].AgentID, "agent-dev");
  EXPECT_EQ(st.staticCredentials[0].APIKey, "dev-key");
  EXPECT_EQ(st.staticCredentials[0].APISecret, "dev-secret");
  // No configuration, no domains, so the whitelist script is not run.
  EXPECT_THAT(router.Lines(), ElementsAre("init-firewall.sh"));
}

TEST(PrepareStartup, EmptyAllowedAgentsCountsAsNotLoaded) {
  TempDir dir;
  DryRunRouter router;
  CapturedLog cap;
  // The file can be parsed and names a domain, but with no agents it is refused as a whole: a.com
  // reaches neither the settings nor the router.
  CommandLine cl{dir.Write("config.yaml", "whitelist_domains: [a.com]\nallowed_agents: []\n"), 8080};
  auto cm = core::NewConfigManager(cl.configPath);

  StartupSettings st = PrepareStartup(cl, cap.log, router, *cm);

  EXPECT_THAT(cap.Lines(), ElementsAre(kInitMsg, "warn Config file not loaded, using dev defaults "
                                                 "error=config error: allowed_agents must not be empty path=" +
                                                     cl.configPath));
  EXPECT_EQ(st.config, nullptr);
  EXPECT_TRUE(st.whitelistDomains.empty());
  ASSERT_EQ(st.staticCredentials.size(), 1u);
  // No credential variables are set here, so just the ID is checked, which does not depend on the
  // source.
  EXPECT_EQ(st.staticCredentials[0].AgentID, "agent-dev");
  EXPECT_THAT(router.Lines(), ElementsAre("init-firewall.sh"));
}

TEST(PrepareStartup, LoadedConfig) {
  const std::string agents =
      "allowed_agents:\n"
      "  - api_key: k1\n"
      "    api_secret: s1\n"
      "    agent_id: a1\n"
      "  - api_key: k2\n"
      "    api_secret: s2\n"
      "    agent_id: a2\n";
  struct Case {
    const char* name;
    std::string yaml;
    Error whitelistErr;
    std::vector<std::string> wantLog;  // after the firewall line; "{path}" stands for the path
    std::string wantState, wantURL;
    std::vector<std::string> wantWhitelist;
  };
  const Case cases[] = {
      {"empty state file and url fall back",
       "whitelist_domains: [a.com, b.net]\nstate:\n  file: \"\"\ncontrol_center:\n  api_url: \"\"\n" + agents,
       Error(),
       {"info Setting up domain whitelist for direct access bypass... domains=[a.com b.net]",
        "info Config loaded successfully agents=2 path={path}"},
       "/etc/ferrolane/state.json", DefaultControlCenterURL(), {"a.com", "b.net"}},
      {"whitelist failure is a warning", "whitelist_domains: [a.com]\n" + agents, Error::New("exit status 1"),
       {"info Setting up domain whitelist for direct access bypass... domains=[a.com]",
        "warn Domain whitelist setup warning (non-fatal) error=failed to setup domain whitelist: exit status 1",
        "info Config loaded successfully agents=2 path={path}"},
       "/etc/ferrolane/state.json", DefaultControlCenterURL(), {"a.com"}},
      {"configured paths, no whitelist",
       "state:\n  file: /tmp/s.json\ncontrol_center:\n  api_url: https://cc.example\nwhitelist_domains: []\n" + agents,
       Error(), {"info Config loaded successfully agents=2 path={path}"}, "/tmp/s.json", "https://cc.example", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    DryRunRouter router;
    if (c.whitelistErr) router.FailOn("setup-domain-whitelist.sh", RouterStep{c.whitelistErr});
    std::vector<std::string> wantRouter{"init-firewall.sh"};
    if (!c.wantWhitelist.empty()) {
      // Line builds the same text that the router records, script name and domains together. An
      // empty whitelist expects no call at all.
      wantRouter.push_back(system::RouterAction{"setup-domain-whitelist.sh", c.wantWhitelist}.Line());
    }
    CapturedLog cap;
    CommandLine cl{dir.Write("config.yaml", c.yaml), 8080};
    auto cm = core::NewConfigManager(cl.configPath);

    StartupSettings st = PrepareStartup(cl, cap.log, router, *cm);

    std::vector<std::string> want{kInitMsg};
    for (std::string l : c.wantLog) {
      // The directory is new for each case, so the path is put in at run time. 6 is the length of
      // {path}.
      if (auto p = l.find("{path}"); p != std::string::npos) l.replace(p, 6, cl.configPath);
      want.push_back(l);
    }
    EXPECT_EQ(cap.Lines(), want) << c.name;
    ASSERT_NE(st.config, nullptr) << c.name;
    EXPECT_EQ(st.stateFilePath, c.wantState) << c.name;
    EXPECT_EQ(st.controlCenterURL, c.wantURL) << c.name;
    EXPECT_EQ(st.whitelistDomains, c.wantWhitelist) << c.name;
    ASSERT_EQ(st.staticCredentials.size(), 2u) << c.name;
    EXPECT_EQ(st.staticCredentials[1].APIKey, "k2") << c.name;
    EXPECT_EQ(router.Lines(), wantRouter) << c.name;
    // After a failed script the router holds no domains, while the settings above still list them:
    // they tell what was configured, not what was applied.
    EXPECT_EQ(router.Whitelist(), c.whitelistErr ? std::vector<std::string>{} : c.wantWhitelist) << c.name;
  }
}

// Keeps the deadline Teardown is given, and returns an empty list. The optional stays empty if
// Teardown is not called.
class RecordingService : public Service {
 public:
  std::vector<std::string> Teardown(const Context& ctx) override {
    deadline = ctx.Deadline();
    return {};
  }
  std::optional<Context::Clock::time_point> deadline;
};

TEST(Shutdown, SharesOneDeadlineAndIgnoresFailures) {
  DryRunRouter router;
  RecordingService service;
  std::optional<Context::Clock::time_point> cleanDeadline;
  // Notes the deadline of the cleaning script and then fails it; other scripts get the router's
  // usual answer.
  router.SetHook([&](const Context& ctx, const system::RouterAction& a) -> std::optional<RouterStep> {
    if (a.script != "clean-firewall.sh") return std::nullopt;
    cleanDeadline = ctx.Deadline();
    return RouterStep::Fail("exit status 1");
  });
  CapturedLog cap;
  const auto before = Context::Clock::now();

  Shutdown(cap.log, service, router);

  // Exactly three lines: the failed cleaning script adds no warning and does not stop the
  // farewell.
  EXPECT_THAT(cap.Lines(), ElementsAre("warn SIGINT Triggered: Commencing graceful shutdown protocol...",
                                       "info Scrubbing OpenWrt iptables intercepts...",
                                       "info System safely decommissioned. Goodbye."));
  // Two empty optionals would compare equal, so a missing deadline is ruled out first.
  ASSERT_TRUE(service.deadline.has_value());
  // Equal deadlines mean both steps draw on one allowance of ten seconds, so a slow teardown
  // leaves less for the firewall.
  EXPECT_EQ(service.deadline, cleanDeadline);
  // The start of Shutdown lies between the two clock readings. If before is 0.0 s, the deadline
  // was set at 0.1 s and the second reading is 0.3 s, then 10.0 <= 10.1 <= 10.3.
  EXPECT_GE(*service.deadline, before + std::chrono::seconds(10));
  EXPECT_LE(*service.deadline, Context::Clock::now() + std::chrono::seconds(10));
  EXPECT_THAT(router.Lines(), ElementsAre("clean-firewall.sh"));
}

}  // namespace
}  // namespace ferrolane::app

/*
 * Feeds YAML to CheckConfiguration and compares the two texts and the status it returns: problems
 * (errors and warnings) and settings (the values that would be used). Most tests go through
 * CheckText, which puts the text in a temporary file and passes it on with port 9000; the others
 * name a path themselves. Warnings leave the status at 0 and errors make it 1, and the settings
 * text is filled in either way. The last test also loads the example file directly and compares
 * the values derived from it with those of an almost empty configuration.
 */
#include "app/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "core/resource_pool.h"

namespace ferrolane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* kAgents =
    "allowed_agents:\n"
    "  - api_key: key-1\n"
    "    api_secret: a-long-secret-of-24-ch\n"
    "    agent_id: agent-1\n"
    "  - {api_key: key-2, api_secret: short, agent_id: agent-2}\n";

CheckReport CheckText(const std::string& text) {
  std::string path = ::testing::TempDir() + "/fl_check_" + std::to_string(getpid()) + ".yaml";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before
  // CheckConfiguration opens the path.
  std::ofstream(path, std::ios::binary) << text;
  CommandLine cl;
  cl.configPath = path;
  cl.port = 9000;
  CheckReport r = CheckConfiguration(cl);
  std::remove(path.c_str());
  return r;
}

TEST(Check, ReportsWhatWouldBeUsedAndEveryProblem) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> problems;  // substrings, in order of the lines
  };
  const Case cases[] = {
      {"good file", "gateway_name: gw\nnetwork: {max_devices: 4, redsocks_port_start: 20000}\n" + std::string(kAgents),
       0, {}},
      {"YAML error", "gateway_name: gw\nnetwork:\n  lan_interface: [br-lan\n" + std::string(kAgents), 1,
       {"error: parse config file: line 4, column 15: did not find expected ',' or ']'"}},
      {"wrong type", std::string(kAgents) + "network:\n  max_devices: fifty\n", 1,
       {"error: parse config file: line 7: network.max_devices must be an integer, found \"fifty\""}},
      {"no agents", "gateway_name: gw\n", 1, {"error: config error: allowed_agents must not be empty"}},
      {"server keys are known",
       "server:\n  allowed_hosts: [gw.example.net]\n  allowed_origins: [\"https://admin.example.net\"]\n"
       "  operator_token: a-token-of-24-characters\n" + std::string(kAgents),
       0, {}},
      {"unknown keys warn", "gateway_nme: gw\n" + std::string(kAgents) + "network:\n  lan_subnett: x\n", 0,
       {"warning: line 1: unknown key \"gateway_nme\" is ignored",
        "warning: line 8: unknown key \"lan_subnett\" in network is ignored"}},
  };
  for (const auto& c : cases) {
    CheckReport r = CheckText(c.text);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.problems;
    std::size_t at = 0;
    for (const auto& p : c.problems) {
      // Each search starts where the previous match began, which enforces the order. After a miss
      // the position is npos, so the remaining substrings of that case miss too.
      at = r.problems.find(p, at);
      EXPECT_NE(at, std::string::npos) << c.name << ": no \"" << p << "\" in\n" << r.problems;
    }
    // The substring search can't notice an extra message, so a case that lists no problems demands
    // an empty text.
    if (c.problems.empty()) {
      EXPECT_EQ(r.problems, "") << c.name;
    }
    // The port comes from the command line, so it must be shown even when the file was rejected.
    EXPECT_THAT(r.settings, HasSubstr("http port                    9000\n")) << c.name;
  }
}

TEST(Check, LoadedFileShowsEffectiveValuesWithSecretsMasked) {
  CheckReport r = CheckText("network: {max_devices: 4, redsocks_port_start: 20000}\n"
                            "state: {file: /data/state.json}\n"
                            "control_center: {timeout: 30s}\n" +
                            std::string(kAgents));
  // Four slots from port 20000 end at 20000 + 4 - 1 = 20003, and their marks run from 1 to 4.
  EXPECT_THAT(r.settings, HasSubstr("slots                        4: redsocks ports 20000-20003, firewall marks 1-4\n"));
  EXPECT_THAT(r.settings, HasSubstr("state.file                   /data/state.json\n"));
  EXPECT_THAT(r.settings, HasSubstr("(built-in default)"));
  // A long secret shows its last two characters. The five-letter one is hidden whole behind six
  // stars, so the stars don't give away its length.
  EXPECT_THAT(r.settings, HasSubstr("api_key: key-1, api_secret: ****ch\n"));
  EXPECT_THAT(r.settings, HasSubstr("api_key: key-2, api_secret: ******\n"));
  EXPECT_THAT(r.settings, Not(HasSubstr("a-long-secret")));
  EXPECT_THAT(r.settings, Not(HasSubstr("short")));
  EXPECT_THAT(r.settings, HasSubstr("set but without effect       control_center.timeout\n"));
  // The file doesn't set this key, so true is the value used in its absence; the second report
  // below covers an explicit false.
  EXPECT_THAT(r.settings, HasSubstr("network.proxy_udp            true ("));

  CheckReport off = CheckText("network: {proxy_udp: false}\n" + std::string(kAgents));
  EXPECT_THAT(off.settings, HasSubstr("network.proxy_udp            false (a proxied device's UDP but DNS is refused)\n"));
}

TEST(Check, ServerKeysShownWithTheTokenMasked) {
  CheckReport r = CheckText("server:\n  allowed_hosts: [gw.example.net, router.example.org]\n"
                            "  allowed_origins: [\"https://admin.example.net\"]\n"
                            "  operator_token: a-token-of-24-characters\n" +
                            std::string(kAgents));
  EXPECT_EQ(r.problems, "");
  EXPECT_THAT(r.settings, HasSubstr("server.allowed_hosts         gw.example.net, router.example.org\n"));
  EXPECT_THAT(r.settings, HasSubstr("server.allowed_origins       https://admin.example.net\n"));
  EXPECT_THAT(r.settings, HasSubstr("operator token               ****rs (server.operator_token)\n"));
  // A leading fragment is enough to catch the token being printed anywhere in the settings.
  EXPECT_THAT(r.settings, Not(HasSubstr("a-token")));
  EXPECT_THAT(r.settings, Not(HasSubstr("without effect")));
}

TEST(Check, UnloadableFileShowsTheDevelopmentDefaults) {
  CommandLine cl;
  // The directory doesn't exist either, so opening the file must fail.
  cl.configPath = ::testing::TempDir() + "/no/such/config.yaml";
  CheckReport r = CheckConfiguration(cl);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.problems, HasSubstr("error: read config file: open "));
  EXPECT_THAT(r.settings, HasSubstr("(not loaded: development defaults)"));
  // Fifty slots from port 12301 end at 12301 + 50 - 1 = 12350.
  EXPECT_THAT(r.settings, HasSubstr("slots                        50: redsocks ports 12301-12350, firewall marks 1-50 (default)\n"));
  EXPECT_THAT(r.settings, HasSubstr("state.file                   /etc/ferrolane/state.json (default)\n"));
  EXPECT_THAT(r.settings, HasSubstr("agent_id: agent-dev"));
}

// The file the package installs: it loads without a warning, sets no key
// that does nothing, and spells out the values the daemon takes anyway.
TEST(Check, ExampleConfigurationStatesTheDefaults) {
  CommandLine cl;
  cl.configPath = std::string(FL_SOURCE_DIR) + "/config.example.yaml";
  CheckReport example = CheckConfiguration(cl);
  EXPECT_EQ(example.status, 0) << example.problems;
  EXPECT_EQ(example.problems, "");
  EXPECT_THAT(example.settings, Not(HasSubstr("without effect")));

  auto [cfg, err] = core::LoadConfig(cl.configPath);
  ASSERT_FALSE(err) << err.Message();
  StartupSettings given = SettingsFor(&cfg);
  core::GatewayConfig bare;
  // With the agents copied over, the two configurations differ only in what the example file sets
  // beyond them.
  bare.AllowedAgents = cfg.AllowedAgents;
  StartupSettings defaults = SettingsFor(&bare);
  EXPECT_EQ(given.stateFilePath, defaults.stateFilePath);
  EXPECT_EQ(given.controlCenterURL, defaults.controlCenterURL);
  EXPECT_EQ(given.whitelistDomains, defaults.whitelistDomains);
  // Compares the computed sizes and not the raw keys, so a value written out in the example equals
  // one left unset if both lead to the same pool.
  core::PoolSizing a = core::SizeResourcePool(&cfg), b = core::SizeResourcePool(&bare);
  EXPECT_EQ(std::make_tuple(a.portStart, a.markStart, a.maxDevices),
            std::make_tuple(b.portStart, b.markStart, b.maxDevices));
  EXPECT_EQ(cfg.GatewayName, "");
  EXPECT_FALSE(cfg.AutoProvision);
  EXPECT_EQ(cfg.Network.ProxyUDP, bare.Network.ProxyUDP);
}

}  // namespace
}  // namespace ferrolane::app

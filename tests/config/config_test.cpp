/*
 * Exercises the two ways into the gateway configuration: LoadConfig, which reads a file, and
 * ParseConfig, which takes YAML text directly. The path-based tests either read a fixture or write
 * a short text to a temporary file, load it and delete it. The rest hand literals to ParseConfig
 * and compare the resulting fields, the error text or the list of ignored keys. Line numbers in
 * the expected messages are counted from the literals, so adding or removing a newline in an input
 * shifts them.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace ferrolane::core;

namespace {

const std::string kTestdata = std::string(FL_SOURCE_DIR) + "/tests/config/testdata/";

// The process ID keeps parallel test processes apart, but calls within one process share a single
// path, so a caller must finish with one file before writing the next. The unnamed stream is
// destroyed at the end of its statement, which flushes and closes the file before the path is
// returned.
std::string WriteTemp(const std::string& text) {
  std::string path = testing::TempDir() + "/fl_config_test_" + std::to_string(::getpid()) + ".yaml";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

const char* kAgent = "allowed_agents:\n  - {api_key: k, api_secret: s, agent_id: i, agent_name: n}\n";

}  // namespace

TEST(LoadConfig, ReadsEveryKeyOfACommentedFile) {
  auto [cfg, err] = LoadConfig(kTestdata + "commented.yaml");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.GatewayName, "office-gw-01");
  EXPECT_EQ(cfg.WhitelistDomains, (std::vector<std::string>{"example.com", "*.internal.lan"}));
  EXPECT_EQ(cfg.Server.Listen, ":8080");
  EXPECT_EQ(cfg.Network.LANInterface, "br-lan");
  EXPECT_EQ(cfg.Network.LANSubnet, "192.168.1.0/24");
  EXPECT_EQ(cfg.Network.GatewayIP, "192.168.1.1");
  EXPECT_EQ(cfg.Network.UpstreamInterface, "wwan2");
  EXPECT_EQ(cfg.Network.RedsocksPortStart, 12301);
  EXPECT_EQ(cfg.Network.MarkIDStart, 1);
  EXPECT_EQ(cfg.Network.MaxDevices, 50);
  EXPECT_EQ(cfg.ControlCenter.APIURL, "https://cc.example.com");
  EXPECT_EQ(cfg.ControlCenter.Timeout, "30s");
  EXPECT_EQ(cfg.ControlCenter.RetryCount, 3);
  EXPECT_EQ(cfg.ControlCenter.RetryInterval, "5s");
  EXPECT_EQ(cfg.HealthCheck.DeviceCheckInterval, "20s");
  EXPECT_EQ(cfg.HealthCheck.ProxyCheckInterval, "40s");
  EXPECT_EQ(cfg.HealthCheck.HeartbeatTimeout, "120s");
  EXPECT_EQ(cfg.State.File, "/etc/ferrolane/state.json");
  EXPECT_EQ(cfg.Log.Level, "info");
  EXPECT_EQ(cfg.Log.File, "");
  EXPECT_EQ(cfg.Log.MaxSizeMB, 10);
  // Comparing whole vectors also pins the number of entries and their order. The second agent has
  // an empty name, which is not an error.
  EXPECT_EQ(cfg.AllowedAgents, (std::vector<AgentCredential>{{"key-1", "secret-1", "agent-1", "Front desk"},
                                                             {"key-2", "secret-2", "agent-2", ""}}));
  EXPECT_FALSE(cfg.AutoProvision);
}

TEST(LoadConfig, ErrorsCarryTheirPrefixes) {
  auto [c1, missing] = LoadConfig(testing::TempDir() + "/no/such/config.yaml");
  // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
  // message holds a path that differs between machines.
  EXPECT_EQ(missing.Message().rfind("read config file: open ", 0), 0u) << missing.Message();
  EXPECT_TRUE(missing.Cause());

  // In these cases want is the beginning of the message, not a fragment from anywhere in it.
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"empty file", "", "config error: allowed_agents must not be empty"},
      {"comments only", "# nothing\n", "config error: allowed_agents must not be empty"},
      {"no allowed_agents", "gateway_name: gw\n", "config error: allowed_agents must not be empty"},
      {"empty list", "allowed_agents: []\n", "config error: allowed_agents must not be empty"},
      {"null list", "allowed_agents:\n", "config error: allowed_agents must not be empty"},
      {"invalid YAML", "a: [x\n", "parse config file: line 2, column 1: did not find expected ',' or ']'"},
      {"max_devices as text", std::string(kAgent) + "network:\n  max_devices: fifty\n",
       "parse config file: line 4: network.max_devices must be an integer, found \"fifty\""},
  };
  for (const auto& c : cases) {
    std::string path = WriteTemp(c.text);
    auto [cfg, err] = LoadConfig(path);
    // Removed before the check, so nothing is left behind whatever the outcome, and the next case
    // can reuse the path.
    std::remove(path.c_str());
    // substr stops at the end of a shorter message, so a truncated or empty one shows up as a
    // mismatch instead of throwing.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << c.name << ": " << err.Message();
  }
}

TEST(ParseConfig, UnknownKeysAreIgnoredAtEveryLevel) {
  std::vector<std::string> ignored;
  auto [cfg, err] = ParseConfig(
      "extra: {deep: [1, 2]}\n"
      "network:\n  max_devices: 5\n  colour: blue\n"
      "log: {level: debug, rotate: yes}\n"
      "allowed_agents:\n"
      "  - api_key: k\n    api_secret: s\n    note: spare\n"
      "Auto_Provision: true\n",
      &ignored);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.Network.MaxDevices, 5);
  EXPECT_EQ(cfg.Log.Level, "debug");
  // An entry with only a key and a secret loads with empty ID and name.
  EXPECT_EQ(cfg.AllowedAgents, (std::vector<AgentCredential>{{"k", "s", "", ""}}));
  EXPECT_FALSE(cfg.AutoProvision);  // keys match case-sensitively
  // Warnings come in document order. An unknown key is reported once, without descending into its
  // value: "deep" under "extra" gets no line of its own. List entries are named by their
  // zero-based index.
  EXPECT_EQ(ignored, (std::vector<std::string>{
                         "line 1: unknown key \"extra\" is ignored",
                         "line 4: unknown key \"colour\" in network is ignored",
                         "line 5: unknown key \"rotate\" in log is ignored",
                         "line 9: unknown key \"note\" in allowed_agents[0] is ignored",
                         "line 10: unknown key \"Auto_Provision\" is ignored",
                     }));

  // A key that only holds an anchor for merges is not a typo; a merged key
  // that the section sets itself is read all the same.
  ignored.clear();
  auto [merged, mergeErr] = ParseConfig(
      "defaults: &net {max_devices: 4, lan_interface: br0, speed: 9}\n"
      "network:\n  <<: *net\n  lan_interface: br1\n" +
          std::string(kAgent),
      &ignored);
  ASSERT_FALSE(mergeErr) << mergeErr.Message();
  EXPECT_EQ(merged.Network.LANInterface, "br1");
  EXPECT_EQ(ignored, (std::vector<std::string>{"line 1: unknown key \"speed\" in network is ignored"}));
}

// Covers spellings that are converted rather than refused. Integers may be hexadecimal (0x20 is
// 2*16 = 32), octal (0o17 is 8+7 = 15), signed with underscores, or in exponent form when the
// value is whole (1e1 is 10). An empty "state:" section is accepted, and the unknown key "base"
// causes no error although no ignored list is passed.
TEST(ParseConfig, AcceptedValueForms) {
  auto [cfg, err] = ParseConfig(
      "gateway_name: 123\n"
      "whitelist_domains: [a, ~]\n"
      "base: &net {lan_interface: br0, max_devices: 0x20}\n"
      "network:\n  <<: *net\n  mark_id_start: 0o17\n  redsocks_port_start: +20_000\n"
      "control_center:\n  retry_count: 1e1\n  timeout: !!str 30\n"
      "log:\n  max_size_mb: -9223372036854775808\n"
      "state:\n"
      "allowed_agents:\n  - &a\n    api_key: 'k: #1'\n    api_secret: \"s\\t\"\n    agent_id: |\n      multi\n      line\n"
      "  - *a\n  -\n"
      "auto_provision: yes\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.GatewayName, "123");
  EXPECT_EQ(cfg.WhitelistDomains, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(cfg.Network.LANInterface, "br0");
  EXPECT_EQ(cfg.Network.MaxDevices, 32);
  EXPECT_EQ(cfg.Network.MarkIDStart, 15);
  EXPECT_EQ(cfg.Network.RedsocksPortStart, 20000);
  EXPECT_EQ(cfg.ControlCenter.RetryCount, 10);
  EXPECT_EQ(cfg.ControlCenter.Timeout, "30");
  // The lowest 64-bit value has no positive counterpart, so a parser that reads the digits first
  // and negates afterwards would overflow here.
  EXPECT_EQ(cfg.Log.MaxSizeMB, INT64_MIN);
  // Single quotes keep the # from starting a comment, double quotes turn \t into a tab, and the |
  // block keeps its inner line break and one final newline.
  AgentCredential a{"k: #1", "s\t", "multi\nline\n", ""};
  // The alias repeats the first entry in full, and the bare dash, a null entry, becomes a
  // credential with empty fields.
  EXPECT_EQ(cfg.AllowedAgents, (std::vector<AgentCredential>{a, a, {}}));
  EXPECT_TRUE(cfg.AutoProvision);

  // Only the first element names its type; the braced pairs after it take theirs from it, so it
  // must stay a std::pair.
  for (auto [text, want] : {std::pair{"Off", false}, {"TRUE", true}, {"n", false}, {"~", false}}) {
    // There is no agent list here, yet parsing succeeds: the demand for at least one agent is
    // LoadConfig's, not ParseConfig's.
    auto [c, e] = ParseConfig(std::string("auto_provision: ") + text + "\n");
    ASSERT_FALSE(e) << text << ": " << e.Message();
    EXPECT_EQ(c.AutoProvision, want) << text;
  }
}

// UDP goes through the proxies unless the file turns it off.
TEST(ParseConfig, ProxyUDPIsOnUnlessTurnedOff) {
  // A null value (~) counts as not set and leaves the default of true, whereas a null
  // auto_provision ends up false.
  for (auto [text, want] : {std::pair{"", true},
                            {"network: {max_devices: 4}\n", true},
                            {"network: {proxy_udp: ~}\n", true},
                            {"network: {proxy_udp: false}\n", false},
                            {"network: {proxy_udp: off}\n", false},
                            {"network: {proxy_udp: true}\n", true}}) {
    auto [c, e] = ParseConfig(std::string(text) + kAgent);
    ASSERT_FALSE(e) << text << e.Message();
    EXPECT_EQ(c.Network.ProxyUDP, want) << text;
  }
}

// Quoting matters: "50" and "true" in quotes are text and are refused as integer and boolean,
// while a plain 123 passes as text elsewhere. 1 is no boolean, and 1.5 is refused because it is
// not whole.
TEST(ParseConfig, WrongKindsFailTheWholeFile) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"- a\n- b\n", "line 1: the file must hold a mapping, found a list"},
      {"just text\n", "line 1: the file must hold a mapping, found \"just text\""},
      {"network: [a]\n", "line 1: network must be a mapping, found a list"},
      {"network:\n  max_devices: \"50\"\n", "line 2: network.max_devices must be an integer, found \"50\""},
      {"network:\n  max_devices: 1.5\n", "network.max_devices must be an integer, found \"1.5\""},
      {"network:\n  max_devices: true\n", "network.max_devices must be an integer, found \"true\""},
      {"network:\n  max_devices: 99999999999999999999\n",
       "line 2: network.max_devices: \"99999999999999999999\" does not fit in 64 bits"},
      {"log:\n  max_size_mb: [1]\n", "log.max_size_mb must be an integer, found a list"},
      {"gateway_name: {a: 1}\n", "line 1: gateway_name must be text, found a mapping"},
      {"whitelist_domains: example.com\n", "whitelist_domains must be a list, found \"example.com\""},
      {"whitelist_domains: [[a]]\n", "whitelist_domains[0] must be text, found a list"},
      {"allowed_agents: {api_key: k}\n", "allowed_agents must be a list, found a mapping"},
      {"allowed_agents: [k]\n", "allowed_agents[0] must be a mapping, found \"k\""},
      {"allowed_agents:\n  - api_key: [k]\n", "line 2: allowed_agents[0].api_key must be text, found a list"},
      {"auto_provision: maybe\n", "auto_provision must be true or false, found \"maybe\""},
      {"network:\n  proxy_udp: 1\n", "line 2: network.proxy_udp must be true or false, found \"1\""},
      {"auto_provision: \"true\"\n", "auto_provision must be true or false, found \"true\""},
      {"state: {file: a}\nstate: {file: b}\n", "line 2: key \"state\" is repeated"},
      {"network:\n  <<: 5\n", "<< must merge a mapping or a list of mappings"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = ParseConfig(c.text);
    ASSERT_TRUE(err) << c.text;
    // A search anywhere in the message, so cases that are not about the position can leave out the
    // line number.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.text << "\ngot: " << err.Message();
  }
}

// Each level merges the one before it twice, so a39 stands for 2^39 copies of a0, about 550
// billion, from a text of 42 lines. Parsing must end with an error rather than expand them all.
TEST(ParseConfig, AliasExpansionIsBounded) {
  std::string text = "a0: &a0 {x: 1}\n";
  for (int i = 1; i < 40; i++) {
    // For i = 1 this appends: a1: &a1 {<<: [*a0, *a0], y1: 1}
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "], y" + std::to_string(i) + ": 1}\n";
  }
  text += "network:\n  <<: *a39\n";
  auto [cfg, err] = ParseConfig(text);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("too many aliases"), std::string::npos) << err.Message();
}

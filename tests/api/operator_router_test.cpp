// The router's clients joined with the registry, and the on-demand
// diagnostics report.
#include "operator_fixture.h"

namespace ferrolane::testing {
namespace {

// The leases share one password, the same string that SetUp hands to UsesSecrets; a test that
// needs another password must change both.
std::shared_ptr<core::ProxyConfig> Lease(const std::string& id, const std::string& server, std::int64_t port) {
  auto p = std::make_shared<core::ProxyConfig>();
  p->ProxyID = id;
  p->Protocol = "socks5";
  p->ServerIP = server;
  p->Port = port;
  p->Pass = "secret-pass";
  return p;
}

// The members are filled by position: key, secret, agent ID and an empty name. "agent-a" gives the
// key "key-agent-a".
std::shared_ptr<core::AgentCredential> Cred(const std::string& id) {
  return std::make_shared<core::AgentCredential>(core::AgentCredential{"key-" + id, "secret-a", id, ""});
}

class RouterTest : public OperatorTest {
 protected:
  void SetUp() override { UsesSecrets({"secret-pass"}); }

  // Enters a device; alive says whether its local instance answers.
  void AddDevice(const std::string& mac, std::shared_ptr<core::AgentCredential> cred,
                 std::shared_ptr<core::ProxyConfig> lease, std::int64_t port, bool alive = true,
                 std::int64_t lastSeen = 1000) {
    // The instance has to be put in place before the lease is moved away below. A device without a
    // lease gets no instance, whatever alive says.
    if (lease && alive) server->sys.PutInstance(*lease, port);
    const core::MAC key(mac);
    // The offset from 12300 fills the other two numbers, so port 12302 gives {2, 12302, 2} and
    // devices with different ports do not share them.
    server->dm.AddDevice(key, std::move(cred), std::move(lease), {port - 12300, port, port - 12300});
    // The time is set on the entry read back from the registry, so the device must have been added
    // first. A fixed value keeps the reports predictable.
    server->dm.SetLastSeen(server->dm.GetDevice(key), lastSeen);
  }
};

TEST_F(RouterTest, DevicesJoinLeasesStationsAndRegistry) {
  Start();
  auto& sys = server->sys;
  // The neighbour table decides which rows appear and in what order. The MACs differ in case from
  // the leases and the registry on purpose: the join must ignore case, yet the reply keeps the
  // neighbour's spelling. The entry without a MAC stays in the list but gets no connection type.
  sys.SetNeighbours({{"192.168.1.10", "aa:bb:cc:00:00:01", "br-lan", "REACHABLE"},
                     {"192.168.1.11", "AA:BB:CC:00:00:02", "br-lan", "STALE"},
                     {"192.168.1.12", "", "br-lan", "FAILED"},
                     {"192.168.1.13", "aa:bb:cc:00:00:04", "eth1", "DELAY"}});
  // Three leases belong to the second device. The reply shows "laptop": it replaces the earlier
  // "old", and the empty name after it does not wipe it out.
  sys.SetDHCPLeases({{1, "AA:BB:CC:00:00:01", "192.168.1.10", "phone"},
                     {1, "AA:BB:CC:00:00:02", "192.168.1.11", "old"},
                     {2, "AA:BB:CC:00:00:02", "192.168.1.11", "laptop"},
                     {3, "AA:BB:CC:00:00:02", "192.168.1.11", ""}});
  // Two readings for one station: the reply takes signal and noise together from the second, -40
  // and -95. Devices with a MAC that are not in this list are reported as "ethernet".
  sys.SetWiFiClients({{"AA:BB:CC:00:00:01", -70, -90}, {"AA:BB:CC:00:00:01", -40, -95}});
  AddDevice("AA:BB:CC:00:00:01", Cred("agent-a"), Lease("px1", "203.0.113.7", 1080), 12301);
  // Registered with neither agent nor lease: the row has registered true and a port, but has_proxy
  // false and no agent_id or proxy_id.
  AddDevice("AA:BB:CC:00:00:04", nullptr, nullptr, 12302);

  Reply a = Call("GET", "/router/devices");
  EXPECT_EQ(a.status, 200);
  // The whole text is compared, so member order, absent members and the closing newline are all
  // fixed by this test.
  EXPECT_EQ(a.body,
            R"({"code":200,"message":"获取路由器硬件直连设备成功","result":[)"
            R"({"agent_id":"agent-a","connection":"wifi","has_proxy":true,"hostname":"phone","interface":"br-lan",)"
            R"("ip":"192.168.1.10","mac":"aa:bb:cc:00:00:01","noise_db":-95,"proxy_id":"px1",)"
            R"("proxy_ip":"203.0.113.7","redsocks_port":12301,"registered":true,"signal_db":-40,"state":"REACHABLE"},)"
            R"({"connection":"ethernet","has_proxy":false,"hostname":"laptop","interface":"br-lan",)"
            R"("ip":"192.168.1.11","mac":"AA:BB:CC:00:00:02","registered":false,"state":"STALE"},)"
            R"({"has_proxy":false,"interface":"br-lan","ip":"192.168.1.12","mac":"",)"
            R"("registered":false,"state":"FAILED"},)"
            R"({"connection":"ethernet","has_proxy":false,"interface":"eth1","ip":"192.168.1.13",)"
            R"("mac":"aa:bb:cc:00:00:04","redsocks_port":12302,"registered":true,"state":"DELAY"}],"success":true})"
            "\n");
}

TEST_F(RouterTest, DevicesFailOnlyWithoutTheNeighbourTable) {
  Start();
  auto& sys = server->sys;
  // The hook captures this flag by reference, so the same server can be switched to failing
  // halfway through the test.
  bool neighboursFail = false;
  sys.SetHook([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "get-dhcp-leases.sh") return system::RouterStep::Fail("no leases file");
    if (a.script == "get-wifi-clients.sh") return system::RouterStep::Fail("iwinfo failed");
    if (a.script == "get-router-connected-devices.sh" && neighboursFail) {
      return system::RouterStep::Fail("ip neigh: exit 1");
    }
    // An empty optional leaves the action to the fake router, which then answers from the tables
    // set on it.
    return std::nullopt;
  });

  // An empty neighbour table gives an empty array, not null, even with the other two scripts
  // failing.
  EXPECT_EQ(Call("GET", "/router/devices").json()["result"], jsonx::json::array());

  sys.SetNeighbours({{"192.168.1.10", "aa:bb:cc:00:00:01", "br-lan", "REACHABLE"}});
  Reply a = Call("GET", "/router/devices");
  // The row survives the two failed scripts and just lacks hostname and signal. Without a station
  // list the connection falls back to "ethernet".
  EXPECT_EQ(a.json()["result"], jsonx::json::parse(R"([{"connection":"ethernet","has_proxy":false,)"
                                                   R"("interface":"br-lan","ip":"192.168.1.10",)"
                                                   R"("mac":"aa:bb:cc:00:00:01","registered":false,)"
                                                   R"("state":"REACHABLE"}])"));

  neighboursFail = true;
  a = Call("GET", "/router/devices");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "failed to get connected devices: failed to get connected devices: ip neigh: exit 1\n");
}

// Four devices cover the cases: the first two share an endpoint, the third has one whose
// statistics fail, and the fourth has a lease without an address. One device has a dead instance,
// so the health is "degraded".
TEST_F(RouterTest, DiagnosticsRunStatisticsOncePerEndpoint) {
  Start();
  auto& sys = server->sys;
  sys.SetInterfaceUp("eth9", true);
  core::TCPConnectionStats v4;
  v4.Total = 5;
  v4.Established = 3;
  v4.Stale = 1;
  v4.States = {{"ESTABLISHED", 3}};
  sys.SetTCPStats("203.0.113.7", 1080, v4);
  sys.FailOn("tcp-connection-stats.sh 2001:db8::1 ", system::RouterStep::Fail("conntrack: exit 1"));
  AddDevice("AA:00:00:00:00:01", Cred("agent-a"), Lease("p1", "203.0.113.7", 1080), 12301);
  AddDevice("AA:00:00:00:00:02", Cred("agent-b"), Lease("p2", "203.0.113.7", 1080), 12302, /*alive=*/false);
  AddDevice("AA:00:00:00:00:03", nullptr, Lease("p3", "2001:db8::1", 1080), 12303);
  AddDevice("AA:00:00:00:00:04", nullptr, Lease("p4", "", 0), 12304);

  Reply a = Call("GET", "/router/diagnostics");
  ASSERT_EQ(a.status, 200);
  auto body = jsonx::ordered_json::parse(a.body);
  EXPECT_EQ(body["message"], "获取路由器代理诊断成功");
  auto r = body["result"];
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_device_count", "checked_at", "health", "items",
                                            "redsocks_alive", "redsocks_dead", "stale_warning", "tcp_established",
                                            "tcp_stale", "tcp_total", "upstream_interface", "upstream_status",
                                            "upstream_up", "warnings"}));
  // The text is parsed a second time into the plain type, so the comparison below does not depend
  // on member order. The check time varies from run to run and the items are examined one by one,
  // hence both are taken out first.
  auto summary = jsonx::json::parse(a.body)["result"];
  const std::int64_t checkedAt = summary["checked_at"];
  summary.erase("checked_at");
  summary.erase("items");
  EXPECT_EQ(summary, jsonx::json::parse(R"({"active_device_count":4,"health":"degraded","redsocks_alive":3,
      "redsocks_dead":1,"stale_warning":true,"tcp_established":3,"tcp_stale":1,"tcp_total":5,
      "upstream_interface":"eth9","upstream_status":"up","upstream_up":true,
      "warnings":["tcp stats failed for 2001:db8::1:1080: failed to get TCP connection stats for 2001:db8::1:1080: conntrack: exit 1"]})"));
  EXPECT_THAT(sys.Lines("check-interface-up.sh"), ::testing::ElementsAre("check-interface-up.sh eth9"));
  // Two runs for four devices: the shared endpoint is asked once, and the lease without an address
  // not at all. The order of the runs is left open.
  EXPECT_THAT(sys.Lines("tcp-connection-stats.sh"),
              ::testing::UnorderedElementsAre("tcp-connection-stats.sh 203.0.113.7 1080",
                                              "tcp-connection-stats.sh 2001:db8::1 1080"));

  std::map<std::string, jsonx::ordered_json> items;
  // Items are looked up by MAC, so their order in the report is not part of the test. The size
  // check that follows matters because indexing the map with an unknown MAC would quietly add a
  // null entry.
  for (auto& item : r["items"]) items[item["mac"].get<std::string>()] = item;
  ASSERT_EQ(items.size(), 4u);
  auto first = items["AA:00:00:00:00:01"];
  const std::int64_t age = first["last_seen_age"];
  // The device was last seen at 1000, so its age is the check time less 1000. One second of slack
  // covers a clock that ticks between the two readings; the age is then removed so that the rest
  // can be compared as text.
  EXPECT_NEAR(age, checkedAt - 1000, 1);
  first.erase("last_seen_age");
  const std::string tcp =
      R"({"total":5,"established":3,"syn_sent":0,"close_wait":0,"fin_wait1":0,"last_ack":0,"time_wait":0,)"
      R"("other":0,"stale":1,"states":{"ESTABLISHED":3}})";
  EXPECT_EQ(first.dump(),
            R"({"agent_id":"agent-a","endpoint":"203.0.113.7:1080","last_seen_at":1000,"mac":"AA:00:00:00:00:01",)"
            R"("protocol":"socks5","proxy_id":"p1","proxy_status":"alive","redsocks_alive":true,)"
            R"("redsocks_port":12301,"renewing":false,"server_ip":"203.0.113.7","server_port":1080,"tcp":)" +
                tcp + "}");

  auto second = items["AA:00:00:00:00:02"];
  EXPECT_EQ(second["proxy_status"], "dead");
  EXPECT_EQ(second["redsocks_alive"], false);
  EXPECT_EQ(second["redsocks_error"], "redsocks p2 not alive: DEAD (not started)");
  EXPECT_EQ(second["tcp"].dump(), tcp);  // the shared endpoint's one record

  auto v6 = items["AA:00:00:00:00:03"];
  // An IPv6 address is put in brackets in the endpoint, while the warning text above has it
  // without them.
  EXPECT_EQ(v6["endpoint"], "[2001:db8::1]:1080");
  EXPECT_FALSE(v6.contains("agent_id"));
  // Failed statistics leave a record of zeros in the item. A lease without an address, as in the
  // fourth device, has no tcp member at all.
  EXPECT_EQ(v6["tcp"]["total"], 0);

  auto noAddress = items["AA:00:00:00:00:04"];
  EXPECT_EQ(noAddress["endpoint"], ":0");
  EXPECT_EQ(noAddress["proxy_status"], "alive");
  EXPECT_FALSE(noAddress.contains("tcp"));
}

// Health is "critical" when the interface is down or when there are devices and all are dead, and
// "degraded" when just some are. A check that fails gives "unknown" and a warning but does not
// lower the health, and an empty registry is "healthy".
TEST_F(RouterTest, DiagnosticsHealth) {
  // Without a lease, alive has no effect, because AddDevice then starts no instance. Such a device
  // counts as dead.
  struct Device {
    bool leased;
    bool alive;
  };
  struct Case {
    const char* name;
    bool up;
    const char* checkError;  // the interface check fails with this
    std::vector<Device> devices;
    const char* health;
    const char* status;
    std::int64_t dead;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no devices", true, nullptr, {}, "healthy", "up", 0, {}},
      {"one device without a lease", true, nullptr, {{false, false}}, "critical", "up", 1, {}},
      {"interface down", false, nullptr, {{true, true}}, "critical", "down", 0, {}},
      {"check failed", false, "ip link: exit 2", {{true, true}}, "healthy", "unknown", 0,
       {"upstream interface check failed: failed to check interface eth9: ip link: exit 2"}},
      {"one of two dead", true, nullptr, {{true, true}, {true, false}}, "degraded", "up", 1, {}},
      {"every device dead", true, nullptr, {{true, false}, {false, false}}, "critical", "up", 2, {}},
  };
  for (const auto& tc : cases) {
    // Starting comes first, because the hook keeps the address of this server's router and the
    // devices are entered into its registry.
    Start();
    server->sys.SetHook(
        [&tc, sys = &server->sys](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
          if (a.script != "check-interface-up.sh") return std::nullopt;
          if (tc.checkError) return system::RouterStep::Fail(tc.checkError);
          // The state is set from within the check, under whatever interface name it asks for. The
          // empty optional then lets the fake answer the check itself with that state.
          sys->SetInterfaceUp(a.args.at(0), tc.up);
          return std::nullopt;
        });
    int n = 0;
    for (const auto& d : tc.devices) {
      ++n;
      std::string id = "p" + std::to_string(n);
      AddDevice("AA:00:00:00:00:0" + std::to_string(n), nullptr,
                d.leased ? Lease(id, "198.51.100." + std::to_string(n), 1080) : nullptr, 12300 + n, d.alive);
    }
    auto r = Call("GET", "/router/diagnostics").json()["result"];
    EXPECT_EQ(r["health"], tc.health) << tc.name;
    EXPECT_EQ(r["upstream_status"], tc.status) << tc.name;
    // An "unknown" status reports upstream_up as false, just as "down" does; the status string is
    // what tells them apart.
    EXPECT_EQ(r["upstream_up"], std::string(tc.status) == "up") << tc.name;
    EXPECT_EQ(r["redsocks_dead"], tc.dead) << tc.name;
    EXPECT_EQ(r["active_device_count"], tc.devices.size()) << tc.name;
    // Alive and dead add up to the number of devices: with one of two dead, 2 - 1 = 1. The cast
    // keeps the subtraction signed.
    EXPECT_EQ(r["redsocks_alive"], static_cast<std::int64_t>(tc.devices.size()) - tc.dead) << tc.name;
    EXPECT_EQ(r["warnings"], jsonx::json(tc.warnings)) << tc.name;  // [] when there are none
    EXPECT_TRUE(r["items"].is_array()) << tc.name;
    EXPECT_EQ(r["stale_warning"], false) << tc.name;
    // This picks the one case with a single device and no lease. Its status is "missing", not
    // "dead", although it was counted among the dead above.
    if (tc.devices.size() == 1 && !tc.devices[0].leased) {
      EXPECT_EQ(r["items"][0]["proxy_status"], "missing");
      EXPECT_EQ(r["items"][0]["redsocks_alive"], false);
      EXPECT_FALSE(r["items"][0].contains("endpoint"));
    }
  }
}

TEST(RouterDiagnostics, DefaultUpstreamWithoutAConfiguration) {
  // With no configuration to name an interface, the report must check wwan2; the fixture's tests
  // above get eth9.
  ApiServer s;  // no configuration manager
  s.sys.SetInterfaceUp("wwan2", true);
  auto r = s.Client().Get("/router/diagnostics");
  ASSERT_TRUE(r);
  EXPECT_EQ(jsonx::json::parse(r->body)["result"]["upstream_interface"], "wwan2");
  EXPECT_EQ(jsonx::json::parse(r->body)["result"]["upstream_status"], "up");
  EXPECT_EQ(s.sys.Lines("check-interface-up.sh"), std::vector<std::string>{"check-interface-up.sh wwan2"});
}

}  // namespace
}  // namespace ferrolane::testing

// /status and /devices, and the host readings behind /status.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "api/sysinfo.h"
#include "api_fixture.h"
#include "core/config_manager.h"

namespace ferrolane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Units above the largest non-zero one are left out, those below are kept even at zero, and hours
// do not roll into days. 12307 is 3 * 3600 + 25 * 60 + 7, so 3h25m7s.
TEST(SysInfo, UptimeText) {
  std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"}, {59, "59s"}, {240, "4m0s"}, {3600, "1h0m0s"}, {12307, "3h25m7s"}, {90000, "25h0m0s"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(api::FormatUptime(secs), text) << secs;
}

// The kB figures come back as bytes: 500 kB available is 500 * 1024 = 512000. A line with no
// number, or with something else in its place, leaves its total or free at 0.
TEST(SysInfo, MemInfoAndLoad) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t total, free;
  } cases[] = {
      {"available wins over free", "MemTotal:  1000 kB\nMemFree:  200 kB\nMemAvailable:  500 kB\n", 1024000, 512000},
      {"old kernel without available", "MemTotal: 1000 kB\nMemFree: 200 kB\n", 1024000, 204800},
      {"one field sets nothing", "MemTotal:\nMemFree: x kB\n", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& tc : cases) {
    auto m = api::ParseMemInfo(tc.text);
    EXPECT_EQ(m.total, tc.total) << tc.name;
    EXPECT_EQ(m.free, tc.free) << tc.name;
  }
  EXPECT_EQ(api::ParseLoadAvg(" 0.42 0.30 0.10 1/123 4567\n"), "0.42");
  EXPECT_EQ(api::ParseLoadAvg(""), "");

  // VmRSS feeds sysBytes and RssAnon allocBytes, both turned from kB into bytes; Threads is a
  // plain count.
  auto p = api::ParseProcessStatus("Name:\tferrolane\nVmRSS:\t  2048 kB\nRssAnon:\t 1024 kB\nThreads:\t5\n");
  EXPECT_EQ(p.sysBytes, 2048 * 1024);
  EXPECT_EQ(p.allocBytes, 1024 * 1024);
  EXPECT_EQ(p.tasks, 5);
  // Empty text still counts one task, not zero.
  EXPECT_EQ(api::ParseProcessStatus("").tasks, 1);
}

TEST(SysInfo, RouterMACPrefersTheLANInterface) {
  std::vector<core::HostInterface> ifaces = {
      {"lo", true, true, "00:00:00:00:00:00"},
      {"br-lan", true, false, "AA:BB:CC:00:00:01"},
      {"tun0", true, false, ""},
      {"sit0", true, false, "00:00:00:00"},
      {"wan", false, false, "02:00:00:00:00:09"},
      {"eth1", true, false, "02:00:00:00:00:02"},
  };
  // The named interface wins, and its address is given in lower case.
  EXPECT_EQ(api::RouterMAC(ifaces, "br-lan"), "aa:bb:cc:00:00:01");
  // With no LAN name the answer is eth1, even though br-lan comes earlier, is up and has an
  // address.
  EXPECT_EQ(api::RouterMAC(ifaces, ""), "02:00:00:00:00:02");
  EXPECT_EQ(api::RouterMAC(ifaces, "wan"), "02:00:00:00:00:02") << "a down interface is never taken";
  EXPECT_EQ(api::RouterMAC({}, "br-lan"), "");
  // tun0 has an empty address and sit0 one of four bytes instead of six, so neither gives a
  // result.
  EXPECT_EQ(api::RouterMAC({ifaces[2], ifaces[3]}, ""), "") << "a tunnel has no hardware address";
}

TEST(Status, ReportsEveryMember) {
  ApiServer s;
  ASSERT_FALSE(s.dm.AddDevice(core::MAC("AA:00:00:00:00:01"), nullptr, nullptr, {0, 12301, 1}));
  auto r = s.Client().Get("/status");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto j = jsonx::json::parse(r->body);
  EXPECT_EQ(j["message"], "网关运行正常");
  const auto& res = j["result"];
  std::vector<std::string> keys;
  for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
  // The whole key list is compared, so adding, renaming or dropping a member of the answer needs a
  // change here.
  EXPECT_EQ(keys, (std::vector<std::string>{"active_device_count", "arch", "mem_alloc_bytes", "mem_sys_bytes",
                                            "router_ip", "router_mac", "router_name", "status", "sys_load_avg",
                                            "sys_mem_free_bytes", "sys_mem_total_bytes", "task_count", "uptime",
                                            "version"}));
  EXPECT_EQ(res["active_device_count"], 1);
  EXPECT_EQ(res["router_ip"], "") << "no configuration manager";
  EXPECT_EQ(res["router_name"], "router-host");
  EXPECT_EQ(res["router_mac"], "aa:bb:cc:00:00:01");
  EXPECT_EQ(res["status"], "running");
  EXPECT_EQ(res["version"], "v0.9.31");
  // The router's figure texts, parsed.
  EXPECT_EQ(res["task_count"], 5);
  EXPECT_EQ(res["mem_alloc_bytes"], 1024 * 1024);
  EXPECT_EQ(res["mem_sys_bytes"], 2048 * 1024);
  EXPECT_EQ(res["sys_mem_total_bytes"], 1000 * 1024);
  EXPECT_EQ(res["sys_mem_free_bytes"], 500 * 1024);
  EXPECT_EQ(res["sys_load_avg"], "0.42");
  EXPECT_TRUE(res["uptime"].get<std::string>().ends_with("s"));
}

TEST(Status, RereadsTheConfigurationFile) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/fl-status-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/config.yaml";
  // Replaces the whole file. The names used below have equal length, so the file size stays the
  // same and cannot reveal an edit. One agent is listed because a configuration without any is
  // refused.
  auto write = [&](const std::string& name) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f,
                 "gateway_name: %s\nnetwork:\n  gateway_ip: 10.0.0.1\nallowed_agents:\n"
                 "  - {api_key: k, api_secret: s, agent_id: a}\n",
                 name.c_str());
    std::fclose(f);
  };
  write("gw-1");
  auto cm = core::NewConfigManager(path);
  // The server gets a raw pointer; cm is declared first and so is destroyed after it.
  ApiServer s({.cm = cm.get()});
  auto result = [&] { return jsonx::json::parse(s.Client().Get("/status")->body)["result"]; };

  EXPECT_EQ(result()["router_name"], "gw-1");
  EXPECT_EQ(result()["router_ip"], "10.0.0.1");
  write("gw-2");
  EXPECT_EQ(result()["router_name"], "gw-2") << "a hand edit shows at the next request";
  write("gw-3");  // same size, very likely the same second
  EXPECT_EQ(result()["router_name"], "gw-3") << "a second edit within the second";

  // An old modification time put back after an edit of the same size: the
  // change time still tells.
  timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Puts the old time on an unchanged file and lets a request see it. When gw-4 later gets that
  // same time, its size and modification time equal what was last read, leaving the change time as
  // the difference.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(result()["router_name"], "gw-3");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the change time's clock tick
  write("gw-4");
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(result()["router_name"], "gw-4") << "an edit hidden behind an old timestamp";
  // With the file gone the last values are not kept: the address is empty and the name is the one
  // given without a configuration manager.
  std::remove(path.c_str());
  auto r = result();
  EXPECT_EQ(r["router_ip"], "");
  EXPECT_EQ(r["router_name"], "router-host");
  rmdir(dir.c_str());
}

TEST(Devices, ListsEachDeviceWithTheMembersItHas) {
  ApiServer s;
  auto lease = std::make_shared<core::ProxyConfig>();
  lease->ProxyID = "p9";
  lease->ServerIP = "203.0.113.7";
  lease->Port = 1080;
  lease->User = "user";
  lease->Pass = "pass";
  lease->ExpireAt = 0;
  lease->Location = core::ProxyLocation{"P", "C", "D"};
  auto cred = std::make_shared<core::AgentCredential>(core::AgentCredential{"k", "s", "agent-a", "A"});
  s.dm.AddDevice(core::MAC("AA:00:00:00:00:01"), cred, lease, {3, 12304, 4});
  s.dm.SetLastSeen(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01")), 100);
  auto r = s.Client().Get("/devices");
  ASSERT_TRUE(r);
  // Comparing the raw body fixes member order and the closing newline as well. An expire_at of 0
  // is still written, while the lease's User and Pass and the agent's key and secret do not
  // appear.
  EXPECT_EQ(r->body,
            "{\"code\":200,\"message\":\"获取设备列表成功\",\"result\":[{\"agent_id\":\"agent-a\",\"expire_at\":0,"
            "\"last_seen_at\":100,\"location\":{\"province\":\"P\",\"city\":\"C\",\"district\":\"D\"},\"mac\":"
            "\"AA:00:00:00:00:01\",\"port\":1080,\"proxy_id\":\"p9\",\"redsocks_port\":12304,\"renewing\":false,"
            "\"server_ip\":\"203.0.113.7\"}],\"success\":true}\n");

  s.life.Unregister(Context::Background(), core::MAC("AA:00:00:00:00:01"));
  // Added in lower case, looked up and listed in upper case: the MAC text is normalised.
  s.dm.AddDevice(core::MAC("bb:00:00:00:00:02"), nullptr, nullptr, {1, 12302, 2});
  s.dm.SetLastSeen(s.dm.GetDevice(core::MAC("BB:00:00:00:00:02")), 5);
  r = s.Client().Get("/devices");
  ASSERT_TRUE(r);
  // Without credential and lease their members are left out, not written as null.
  EXPECT_EQ(r->body,
            "{\"code\":200,\"message\":\"获取设备列表成功\",\"result\":[{\"last_seen_at\":5,\"mac\":"
            "\"BB:00:00:00:00:02\",\"redsocks_port\":12302,\"renewing\":false}],\"success\":true}\n");
}

// The answer is kept between requests: every kind of change to the registry
// must show at the next one.
TEST(Devices, EveryRegistryChangeShowsAtTheNextRequest) {
  ApiServer s;
  auto lease = std::make_shared<core::ProxyConfig>();
  lease->ProxyID = "p1";
  const core::MAC mac("AA:00:00:00:00:01");
  ASSERT_FALSE(s.dm.AddDevice(mac, nullptr, lease, {0, 12301, 1}));
  auto device = [&] { return s.dm.GetDevice(mac); };
  // Declared outside the table because a claim outlives the case that takes it: recovery begins in
  // one, gets its lease in the next and ends in a third.
  core::DeviceClaim held;
  std::vector<core::DeviceClaim> claimed;
  // The cases build on one another, so their order matters. Heartbeat is matched by the first
  // digit of the current Unix time, which the 42 set before it does not share.
  struct Case {
    const char* change;
    std::function<void()> apply;
    const char* shows;
  } cases[] = {
      {"last sighting", [&] { s.dm.SetLastSeen(device(), 42); }, "\"last_seen_at\":42"},
      {"heartbeat", [&] { ASSERT_FALSE(s.dm.UpdateHeartbeat(mac)); }, "\"last_seen_at\":1"},
      {"recovery begins", [&] { ASSERT_TRUE(held = s.dm.TryClaim(device())); }, "\"renewing\":true"},
      {"new lease", [&] {
         // A copy gets the new ID, so the lease object the device already holds is not altered.
         auto next = std::make_shared<core::ProxyConfig>(*lease);
         next->ProxyID = "p2";
         held.SetLease(next);
       }, "\"proxy_id\":\"p2\""},
      {"recovery ends", [&] { held.Release(); }, "\"renewing\":false"},
      {"claimed for renewal", [&] { ASSERT_EQ((claimed = s.dm.ClaimLeased()).size(), 1u); }, "\"renewing\":true"},
      {"second device", [&] { s.dm.AddDevice(core::MAC("BB:00:00:00:00:02"), nullptr, nullptr, {1, 12302, 2}); },
       "\"BB:00:00:00:00:02\""},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(s.Client().Get("/devices")) << tc.change;  // the answer before the change is kept
    tc.apply();
    auto r = s.Client().Get("/devices");
    ASSERT_TRUE(r) << tc.change;
    EXPECT_THAT(r->body, HasSubstr(tc.shows)) << tc.change;
  }
  claimed.clear();
  ASSERT_FALSE(s.dm.Remove(Context::Background(), mac).err);
  auto r = s.Client().Get("/devices");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, Not(HasSubstr(mac.str()))) << "removal";
}

// The instances are asked for their figures outside the answer's lock: while
// one reader waits on a hung instance, another is answered from the list
// before, not held for that wait.
TEST(Devices, AHungInstanceDoesNotHoldAnotherReader) {
  ApiServer s;
  auto lease = std::make_shared<core::ProxyConfig>();
  lease->ProxyID = "p1";
  ASSERT_FALSE(s.dm.AddDevice(core::MAC("AA:00:00:00:00:01"), nullptr, lease, {0, 12301, 1}));
  s.sys.PutInstance(*lease, 12301);
  // Bytes out come before bytes in here: {1, 2, 3, 4} is listed as bytes_in 2 and bytes_out 1.
  s.sys.SetInstanceTraffic("p1", {1, 2, 3, 4});
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> gaveUp{false};
  std::atomic<int> asked{0};
  s.sys.SetHook([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    // Other actions are not counted, as || stops before the increment. Ask 1 is the first request
    // below, ask 2 the waiting thread's, which is held; returning nullopt leaves the answer to the
    // router behind the hook.
    if (a.Line() != "instance-traffic p1" || ++asked != 2) return std::nullopt;
    entered.set_value();
    // Far past any wait a reader would bear: reached only if the second
    // reader could not be answered without this one.
    if (released.wait_for(std::chrono::seconds(20)) != std::future_status::ready) gaveUp = true;
    // Set once the wait is over, so that the second reader's answer can hold just the old figures.
    s.sys.SetInstanceTraffic("p1", {5, 6, 7, 8});
    return std::nullopt;
  });
  const std::string before = R"("traffic":{"bytes_in":2,"bytes_out":1,"connections":3,"udp_associations":4})";
  const std::string after = R"("traffic":{"bytes_in":6,"bytes_out":5,"connections":7,"udp_associations":8})";

  auto r = s.Client().Get("/devices");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(before));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the figures are old now

  std::string first;
  std::thread waiting([&] {
    auto a = s.Client().Get("/devices");
    if (a) first = a->body;
  });
  // Without this wait the second request could come first and be the one held in the hook.
  entered.get_future().wait();
  auto second = s.Client().Get("/devices");
  const bool answeredFirst = !gaveUp;
  // Release and join come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread not yet joined ends the program. The join also makes first readable here.
  release.set_value();
  waiting.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(answeredFirst) << "the second reader waited for the hung instance";
  EXPECT_THAT(second->body, HasSubstr(before));
  EXPECT_THAT(first, HasSubstr(after)) << "the waiting reader gets the figures it waited for";
}

}  // namespace
}  // namespace ferrolane::testing

/*
 * Exercises a simulated router that logs the script line an action would run and keeps instances,
 * redirects, neighbours and interfaces as in-memory state. A table of cases prepares a router,
 * clears its lines, performs one action, then compares the error, the lines and the state left
 * behind. A second test plays one list of actions to the real controller over a recording runner
 * and to the simulation, and compares the two logs. The remaining tests cover password handling,
 * queries, hooks that fail, hang or change state, and use from several threads.
 */
#include "infra/system/dry_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "infra/system/sysctrl.h"

using namespace ferrolane;
using namespace ferrolane::system;

namespace {

// The password literal has to stay the same as the text searched for in the recorded lines further
// down; if they differed, that search would find nothing whatever the router recorded.
core::ProxyConfig Proxy(const std::string& id, const std::string& server = "203.0.113.5") {
  return {id, "socks5", server, 1080, "u", "pass-word", 0, "", std::nullopt};
}

using Action = std::function<Error(core::SystemController&, const Context&)>;

// Each action once on a fresh router, with the firewall up: the line it
// records, what it returns, and the state it leaves.
struct Case {
  const char* name;
  // Null when there is nothing to prepare. What it records is dropped before the action runs, but
  // the state it leaves stays.
  std::function<void(DryRunRouter&)> before;
  Action act;
  // Compared as a whole, so a missing, extra or reordered line fails the case. Empty means the
  // action must record nothing.
  std::vector<std::string> lines;  // recorded by the action
  // The full message, not a part of it, so a changed prefix fails the case too.
  std::string err;                 // empty: success
  std::set<std::string> running;
  // Lower-case MAC to port, whatever case the action was given: redirecting AA:BB:CC:00:00:01 is
  // expected under aa:bb:cc:00:00:01.
  std::map<std::string, std::int64_t> redirects;
};

// The lambda captures by copy because it is stored in a table and called after the strings passed
// here, often temporaries, are gone.
Action Start(const std::string& id, std::int64_t port, const std::string& server = "203.0.113.5") {
  return [=](core::SystemController& s, const Context& c) { return s.StartRedSocks(c, Proxy(id, server), port); };
}

TEST(DryRunRouter, ActionsRecordTheirScriptLineAndChangeTheState) {
  // ASSERT_TRUE returns from this lambda, not from the test, so a failed preparation is reported
  // and the case still goes on to its action.
  const auto started = [](DryRunRouter& r) {
    ASSERT_TRUE(r.StartRedSocks(Context::Background(), Proxy("p1"), 12301).ok());
  };
  // Redirects the upper-case MAC. The case that redirects again uses lower case and port 12302 and
  // expects a single entry, which shows that both spellings name one device.
  const auto redirected = [](DryRunRouter& r) {
    ASSERT_TRUE(r.RedirectTraffic(Context::Background(), "AA:BB:CC:00:00:01", 12301).ok());
  };
  // Some entries capture the two helpers above by reference, so the table must be used within this
  // scope.
  const std::vector<Case> cases = {
      {"start",
       nullptr,
       Start("p1", 12301),
       {"start-redsocks.sh p1 203.0.113.5 1080 socks5 u - 12301"},
       "",
       {"p1"},
       {}},
      {"start again, same settings",
       started,
       Start("p1", 12301),
       {"start-redsocks.sh p1 203.0.113.5 1080 socks5 u - 12301"},
       "",
       {"p1"},
       {}},
      {"start again, other server",
       started,
       Start("p1", 12301, "198.51.100.1"),
       {"start-redsocks.sh p1 198.51.100.1 1080 socks5 u - 12301"},
       "",
       {"p1"},
       {}},
      {"start with a bad ID",
       nullptr,
       Start("-x", 12301),
       {"start-redsocks.sh -x 203.0.113.5 1080 socks5 u - 12301"},
       "failed to start redsocks scripts: exit status 2",
       {},
       {}},
      {"stop", started, [](auto& s, auto& c) { return s.StopRedSocks(c, "p1"); }, {"stop-redsocks.sh p1"}, "", {}, {}},
      {"stop what is not there",
       nullptr,
       [](auto& s, auto& c) { return s.StopRedSocks(c, "p9"); },
       {"stop-redsocks.sh p9"},
       "",
       {},
       {}},
      {"update",
       started,
       [](auto& s, auto& c) { return s.UpdateRedSocks(c, "p1", Proxy("p2"), 12301); },
       {"update-device-proxy.sh p1 p2 203.0.113.5 1080 socks5 u - 12301"},
       "",
       {"p2"},
       {}},
      {"alive",
       started,
       [](auto& s, auto& c) { return s.CheckRedSocksAlive(c, "p1"); },
       {"check-redsocks-alive.sh p1"},
       "",
       {"p1"},
       {}},
      {"alive, never started",
       nullptr,
       [](auto& s, auto& c) { return s.CheckRedSocksAlive(c, "p1"); },
       {"check-redsocks-alive.sh p1"},
       "redsocks p1 not alive: DEAD (not started)",
       {},
       {}},
      {"alive, killed",
       [&](DryRunRouter& r) {
         // Start, then kill: the instance leaves the running set, yet the check answers "process
         // gone" and not "not started", so the router has to tell a killed instance from one it
         // never had.
         started(r);
         r.Kill("p1");
       },
       [](auto& s, auto& c) { return s.CheckRedSocksAlive(c, "p1"); },
       {"check-redsocks-alive.sh p1"},
       "redsocks p1 not alive: DEAD (process gone)",
       {},
       {}},
      {"redirect",
       nullptr,
       [](auto& s, auto& c) { return s.RedirectTraffic(c, "AA:BB:CC:00:00:01", 12301); },
       {"add-device-proxy.sh AA:BB:CC:00:00:01 12301"},
       "",
       {},
       {{"aa:bb:cc:00:00:01", 12301}}},
      {"redirect again to a new port",
       redirected,
       [](auto& s, auto& c) { return s.RedirectTraffic(c, "aa:bb:cc:00:00:01", 12302); },
       {"add-device-proxy.sh aa:bb:cc:00:00:01 12302"},
       "",
       {},
       {{"aa:bb:cc:00:00:01", 12302}}},
      {"redirect without a table",
       [](DryRunRouter& r) { r.SetFirewallUp(false); },
       [](auto& s, auto& c) { return s.RedirectTraffic(c, "AA:BB:CC:00:00:01", 12301); },
       {"add-device-proxy.sh AA:BB:CC:00:00:01 12301"},
       "exit status 1",
       {},
       {}},
      {"redirect a bad MAC",
       nullptr,
       [](auto& s, auto& c) { return s.RedirectTraffic(c, "AA:BB:CC:00:00", 12301); },
       {"add-device-proxy.sh AA:BB:CC:00:00 12301"},
       "exit status 2",
       {},
       {}},
      {"clear",
       redirected,
       [](auto& s, auto& c) { return s.ClearTraffic(c, "AA:BB:CC:00:00:01"); },
       {"remove-device-proxy.sh AA:BB:CC:00:00:01"},
       "",
       {},
       {}},
      {"clear what is not there",
       nullptr,
       [](auto& s, auto& c) { return s.ClearTraffic(c, "AA:BB:CC:00:00:01"); },
       {"remove-device-proxy.sh AA:BB:CC:00:00:01"},
       "",
       {},
       {}},
      {"init stops what was left behind",
       [&](DryRunRouter& r) {
         // Leaves both an instance and a redirect, so the case can show that init empties the two
         // sets.
         started(r);
         redirected(r);
       },
       [](auto& s, auto& c) { return s.InitFirewall(c); },
       {"init-firewall.sh"},
       "",
       {},
       {}},
      {"clean keeps the instances",
       [&](DryRunRouter& r) {
         // The same preparation as for init, with a different outcome: clean drops the redirect
         // but p1 must still be running.
         started(r);
         redirected(r);
       },
       [](auto& s, auto& c) { return s.CleanFirewall(c); },
       {"clean-firewall.sh"},
       "",
       {"p1"},
       {}},
      {"flush",
       nullptr,
       [](auto& s, auto& c) { return s.FlushConntrack(c, "192.168.1.20"); },
       {"flush-conntrack.sh 192.168.1.20"},
       "",
       {},
       {}},
      {"flush a bad scope",
       nullptr,
       [](auto& s, auto& c) { return s.FlushConntrack(c, "some;thing"); },
       {"flush-conntrack.sh some;thing"},
       "exit status 2",
       {},
       {}},
      {"whitelist",
       nullptr,
       [](auto& s, auto& c) {
         return s.SetupDomainWhitelist(c, {"a.example", "b.example"});
       },
       {"setup-domain-whitelist.sh a.example b.example"},
       "",
       {},
       {}},
      {"empty whitelist runs nothing",
       nullptr,
       [](auto& s, auto& c) { return s.RefreshDomainWhitelist(c, {}); },
       {},
       "",
       {},
       {}},
      {"proxy probe",
       nullptr,
       [](auto& s, auto& c) { return s.TestProxyAuth(c, Proxy("p1")); },
       {"test-proxy-auth p1 203.0.113.5 1080 socks5"},
       "",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DryRunRouter r;
    // Comes before the preparation, so that the case without a table can take the firewall down
    // again.
    r.SetFirewallUp(true);
    if (c.before) c.before(r);
    // Drops the lines of the preparation. Without this the "stop" case would see the start line
    // for p1 ahead of its own stop line.
    r.ClearLines();
    Error err = c.act(r, Context::Background());
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(r.Lines(), c.lines);
    // Checked after failed actions as well: a start with the ID -x must leave nothing running,
    // although its line is recorded.
    EXPECT_EQ(r.Running(), c.running);
    EXPECT_EQ(r.Redirects(), c.redirects);
  }
}

TEST(DryRunRouter, KeepsNoPasswordAndAnInstanceIsReplacedWithNewSettings) {
  DryRunRouter r;
  auto p = Proxy("p1");
  ASSERT_TRUE(r.StartRedSocks(Context::Background(), p, 12301).ok());
  p.ServerIP = "198.51.100.1";
  ASSERT_TRUE(r.StartRedSocks(Context::Background(), p, 12302).ok());
  // at() throws if p1 is missing, which fails the test here instead of comparing an empty entry.
  auto in = r.Instances().at("p1");
  EXPECT_EQ(in.proxy.ServerIP, "198.51.100.1");
  EXPECT_EQ(in.port, 12302);
  // The proxy handed in carried a password, so an empty one here means it was dropped on storing.
  EXPECT_EQ(in.proxy.Pass, "");
  for (const auto& l : r.Lines()) EXPECT_EQ(l.find("pass-word"), std::string::npos) << l;
}

// Every script the real controller runs for an action is the line the dry
// run records for it.
class RecordingRunner : public CommandRunner {
 public:
  // Answers with empty output and no error, so the real controller gets nothing to parse. That is
  // enough, because the test looks at the lines and not at the results.
  Result<std::string> RunScript(const Context&, const std::string& name,
                                const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    lines.push_back(RouterAction{name, args}.Line());
    return {"", {}};
  }
  // The input text is ignored, so the comparison covers script names and arguments alone. It must
  // not take the mutex itself: RunScript locks it, and a std::mutex cannot be locked twice by one
  // thread.
  Result<std::string> RunScriptWithInput(const Context& ctx, const std::string& name,
                                         const std::vector<std::string>& args, const std::string&) override {
    return RunScript(ctx, name, args);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(DryRunRouter, RecordsWhatTheRealControllerRuns) {
  // Queries return a value with an error; they pass on the error alone to fit the common Action
  // signature.
  const std::vector<Action> actions = {
      Start("p1", 12301),
      [](auto& s, auto& c) { return s.StopRedSocks(c, "p1"); },
      [](auto& s, auto& c) { return s.UpdateRedSocks(c, "p1", Proxy("p2"), 12301); },
      [](auto& s, auto& c) { return s.CheckRedSocksAlive(c, "p1"); },
      [](auto& s, auto& c) { return s.RedirectTraffic(c, "AA:BB:CC:00:00:01", 12301); },
      [](auto& s, auto& c) { return s.ClearTraffic(c, "AA:BB:CC:00:00:01"); },
      [](auto& s, auto& c) { return s.FlushConntrack(c, "all"); },
      [](auto& s, auto& c) { return s.IsDeviceActive(c, "AA:BB:CC:00:00:01").err; },
      [](auto& s, auto& c) { return s.ResolveMAC(c, "192.168.1.20").err; },
      [](auto& s, auto& c) { return s.CheckInterfaceUp(c, "wan").err; },
      [](auto& s, auto& c) { return s.CountStaleConnections(c, "203.0.113.5", 1080).err; },
      [](auto& s, auto& c) { return s.GetTCPConnectionStats(c, "203.0.113.5", 1080).err; },
      [](auto& s, auto& c) { return s.GetRouterConnectedDevices(c).err; },
      [](auto& s, auto& c) { return s.GetDHCPLeases(c).err; },
      [](auto& s, auto& c) { return s.GetWiFiClients(c).err; },
      [](auto& s, auto& c) { return s.InitFirewall(c); },
      [](auto& s, auto& c) { return s.CleanFirewall(c); },
      [](auto& s, auto& c) {
        return s.SetupDomainWhitelist(c, {"a.example", "b.example"});
      },
      [](auto& s, auto& c) { return s.RefreshDomainWhitelist(c, {"a.example"}); },
  };
  auto runner = std::make_shared<RecordingRunner>();
  OpenWrtController real(runner);
  DryRunRouter dry;
  // Results are discarded, since the two sides hold different state and may well disagree. An
  // action that fails must still record its line, and both sides go through the list in the same
  // order.
  for (const auto& a : actions) {
    (void)a(real, Context::Background());
    (void)a(dry, Context::Background());
  }
  EXPECT_EQ(dry.Lines(), runner->lines);
}

TEST(DryRunRouter, QueriesAnswerFromTheTables) {
  DryRunRouter r;
  const auto bg = Context::Background();
  r.AddNeighbour("192.168.1.20", "AA:BB:CC:00:00:01");
  // A FAILED neighbour is neither active nor resolvable by IP, but it still counts among the three
  // connected devices below. A STALE one is active.
  r.AddNeighbour("192.168.1.21", "AA:BB:CC:00:00:02", "FAILED");
  r.AddNeighbour("192.168.1.22", "AA:BB:CC:00:00:03", "STALE");
  r.SetInterfaceUp("wan", false);
  r.SetStaleConnections("203.0.113.5", 1080, 3);

  EXPECT_EQ(r.IsDeviceActive(bg, "aa:bb:cc:00:00:01").value, true);
  EXPECT_EQ(r.IsDeviceActive(bg, "AA:BB:CC:00:00:02").value, false);
  EXPECT_EQ(r.IsDeviceActive(bg, "AA:BB:CC:00:00:03").value, true);
  EXPECT_EQ(r.IsDeviceActive(bg, "AA:BB:CC:00:00:09").value, false);
  EXPECT_EQ(r.ResolveMAC(bg, "192.168.1.20").value, "aa:bb:cc:00:00:01");
  EXPECT_EQ(r.ResolveMAC(bg, "192.168.1.21").err.Message(), "no ARP entry found for IP 192.168.1.21");
  // An interface known to be down is an answer without an error; an unknown one, eth7 below, is an
  // error.
  auto wan = r.CheckInterfaceUp(bg, "wan");
  EXPECT_TRUE(wan.err.ok());
  EXPECT_FALSE(wan.value);
  EXPECT_EQ(r.CheckInterfaceUp(bg, "eth7").err.Message(), "failed to check interface eth7: exit status 1");
  EXPECT_EQ(r.CountStaleConnections(bg, "203.0.113.5", 1080).value, 3);
  EXPECT_EQ(r.CountStaleConnections(bg, "203.0.113.6", 1080).value, 0);
  EXPECT_EQ(r.GetRouterConnectedDevices(bg).value.size(), 3u);

  // Figures come only from a live instance.
  r.SetInstanceTraffic("p1", {1, 2, 3, 4});
  // The figures were set before the instance started. They are withheld now, given once it runs,
  // and withheld again after the kill.
  EXPECT_FALSE(r.GetInstanceTraffic(bg, "p1").err.ok());
  ASSERT_TRUE(r.StartRedSocks(bg, Proxy("p1"), 12301).ok());
  EXPECT_EQ(r.GetInstanceTraffic(bg, "p1").value, (core::InstanceTraffic{1, 2, 3, 4}));
  r.Kill("p1");
  EXPECT_FALSE(r.GetInstanceTraffic(bg, "p1").err.ok());
}

TEST(DryRunRouter, HookFailsHangsOrAnswersAnAction) {
  DryRunRouter r;
  r.SetFirewallUp(true);
  const auto bg = Context::Background();

  // The text is only the beginning of the line, which goes on with the server and port. The space
  // after p2 keeps it from matching a longer ID such as p20.
  r.FailOn("start-redsocks.sh p2 ", RouterStep::Fail("boom"));
  EXPECT_TRUE(r.StartRedSocks(bg, Proxy("p1"), 12301).ok());
  EXPECT_EQ(r.StartRedSocks(bg, Proxy("p2"), 12302).Message(), "failed to start redsocks scripts: boom");
  EXPECT_EQ(r.Running(), (std::set<std::string>{"p1"}));  // a failed action changes nothing
  EXPECT_EQ(r.CheckRedSocksAlive(bg, "p1").Message(), "");
  // A script killed once it has done its work: the change stays.
  r.FailOn("start-redsocks.sh p2 ", RouterStep::FailAfter("killed"));
  // The same kind of error as before, but p2 is now running: a caller cannot take an error to mean
  // that nothing changed.
  EXPECT_EQ(r.StartRedSocks(bg, Proxy("p2"), 12302).Message(), "failed to start redsocks scripts: killed");
  EXPECT_EQ(r.Running(), (std::set<std::string>{"p1", "p2"}));

  // An answer: the hook changes the state before the action reads it.
  r.SetHook([&r](const Context&, const RouterAction& a) -> std::optional<RouterStep> {
    // The hook calls back into the router, so the router must not hold a non-recursive lock that
    // SetInterfaceUp needs while calling it. Returning nullopt lets the action carry on as usual,
    // and it then reads wan as up.
    if (a.script == "check-interface-up.sh") r.SetInterfaceUp(a.args[0], true);
    return std::nullopt;
  });
  EXPECT_TRUE(r.CheckInterfaceUp(bg, "wan").value);

  // A hang lasts until the context ends, and the action fails with its error.
  r.FailOn("add-device-proxy.sh", RouterStep::Hang());
  auto [ctx, cancel] = WithCancel(bg);
  // Cancels only once the line shows up, so the redirect is already under way and not turned away
  // at the start. This relies on the line being recorded before the hang; otherwise neither thread
  // would ever finish.
  std::thread canceller([&] {
    while (r.Lines("add-device-proxy.sh").empty()) std::this_thread::yield();
    cancel();
  });
  Error err = r.RedirectTraffic(ctx, "AA:BB:CC:00:00:01", 12301);
  canceller.join();
  EXPECT_TRUE(err.Is(ErrorKind::kCanceled)) << err.Message();
  EXPECT_TRUE(r.Redirects().empty());

  // An action whose context has ended already fails with its error, recorded.
  r.SetHook(nullptr);
  auto [done, stop] = WithCancel(bg);
  stop();
  Error late = r.StartRedSocks(done, Proxy("p3"), 12303);
  EXPECT_EQ(late.Message(), "failed to start redsocks scripts: context canceled");
  // The kind must survive the added message prefix, so callers can recognise a cancellation
  // without reading the text.
  EXPECT_TRUE(late.Is(ErrorKind::kCanceled));
  EXPECT_TRUE(r.Ran("start-redsocks.sh p3 203.0.113.5 1080 socks5 u - 12303"));
  EXPECT_EQ(r.Running(), (std::set<std::string>{"p1", "p2"}));  // p3 not started
}

TEST(DryRunRouter, ManyThreadsKeepEveryLineAndInstance) {
  DryRunRouter r;
  r.SetFirewallUp(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Ports do not
    // collide: thread 0 begins at 12301 and thread 3 ends at 12301 + 150 + 49 = 12500.
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
        (void)r.StartRedSocks(Context::Background(), Proxy(id), 12301 + t * 50 + i);
        (void)r.CheckRedSocksAlive(Context::Background(), id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 50 IDs × 2 actions, a start and a check, give 400 lines, and the 200 distinct IDs
  // give 200 instances. A lost update would lower either count.
  EXPECT_EQ(r.Lines().size(), 400u);
  EXPECT_EQ(r.Running().size(), 200u);
}

}  // namespace

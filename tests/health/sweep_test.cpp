#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "health/fakes.h"

namespace ferrolane::healthtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const Context kBg = Context::Background();

// Three devices on one endpoint whose tunnel test keeps failing; AA is the
// group's first device (the snapshot is in MAC order).
struct FailedEndpoint : ::testing::Test {
  Rig rig;
  DevicePtr a, b, c;
  // Counts the leases handed out by onAcquire, so their ids run new1, new2 and so on.
  int fresh = 0;

  void SetUp() override {
    a = rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
    b = rig.Add("BB:00:00:00:00:02", Lease("pB"), 12302);
    c = rig.Add("CC:00:00:00:00:03", Lease("pC"), 12303);
    FailProbesAnd(nullptr);
    rig.central.onAcquire = [this](const Context&, const AgentCredential&, const std::string&) {
      // Keeps ++fresh and the id built from it together if the hook is entered from more than one
      // thread.
      static std::mutex mu;
      std::lock_guard lock(mu);
      return Result<std::shared_ptr<ProxyConfig>>{Lease("new" + std::to_string(++fresh), "10.0.0.9"), {}};
    };
  }
  // Every tunnel probe times out; rest, when given, decides the other actions.
  void FailProbesAnd(system::DryRunRouter::Hook rest) {
    // rest is captured by value because the hook runs long after this function has returned.
    rig.sys.SetHook([rest](const Context& ctx, const system::RouterAction& a) -> std::optional<system::RouterStep> {
      if (a.script == "test-proxy-auth") {
        // The kind is what becomes CONN_TIMEOUT in the report; the text is only passed along as
        // detail.
        return system::RouterStep{Error::New("dial tcp 10.0.0.1:1080: i/o timeout", ErrorKind::kTimeout)};
      }
      // An empty rest tests false here, and nullopt leaves the action to the fake router, so every
      // script but the probe then takes its usual course.
      return rest ? rest(ctx, a) : std::nullopt;
    });
  }
};

TEST_F(FailedEndpoint, ReportsOnceSwitchesTestedDeviceAndRescuesTheRest) {
  rig.central.onReport = [](const std::string&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{Lease("rA", "10.0.0.7"), {}};
  };
  rig.hc->sweepProxies(kBg);

  EXPECT_EQ(rig.sys.Lines("test-proxy-auth").size(), 3u);
  EXPECT_EQ(rig.clock->Waits(), (std::vector<Clock::Duration>(3, std::chrono::seconds(2))));
  EXPECT_THAT(rig.central.calls.Starting("ReportFault"),
              ElementsAre("ReportFault key-AA:00:00:00:00:01 pA CONN_TIMEOUT dial tcp 10.0.0.1:1080: i/o timeout"));
  EXPECT_THAT(rig.central.calls.Starting("ReleaseProxy"),
              UnorderedElementsAre("ReleaseProxy key-BB:00:00:00:00:02 pB", "ReleaseProxy key-CC:00:00:00:00:03 pC"));
  EXPECT_EQ(rig.LeaseOf(a)->ProxyID, "rA");
  EXPECT_TRUE(rig.sys.Ran("start-redsocks.sh rA 10.0.0.7 1080 socks5 u - 12301"));
  EXPECT_FALSE(rig.sys.Ran("remove-device-proxy.sh AA:00:00:00:00:01"));  // port unchanged, redirect kept
  EXPECT_THAT(rig.central.calls.Starting("AcquireProxy"),
              UnorderedElementsAre("AcquireProxy key-BB:00:00:00:00:02 BB:00:00:00:00:02 [][]",
                                   "AcquireProxy key-CC:00:00:00:00:03 CC:00:00:00:00:03 [][]"));
  for (const auto& d : {b, c}) {
    ASSERT_TRUE(rig.LeaseOf(d)) << d->MAC.str();
    EXPECT_EQ(rig.LeaseOf(d)->ServerIP, "10.0.0.9");
    EXPECT_TRUE(rig.sys.Ran("add-device-proxy.sh " + d->MAC.str() + " " + std::to_string(d->RedsocksPort)));
  }
  for (const auto& d : {a, b, c}) EXPECT_FALSE(rig.Busy(d)) << d->MAC.str();
  auto lines = rig.lines.All();
  EXPECT_EQ(lines.front(),
            "[sweepProxies] Proxy endpoint 10.0.0.1:1080 failed (affects 3 device(s)). Reporting fault once.");
  EXPECT_EQ(rig.lines.Count("[rescueStrandedDevice] Successfully rescued MAC "), 2u);
}

// An error from the centre is not the same as an answer without a replacement. Here nothing shows
// that pA was released, so AA keeps the lease and its running instance, while BB and CC move away
// regardless.
TEST_F(FailedEndpoint, FailedReportKeepsTestedDeviceOnItsProxy) {
  rig.central.onReport = [](const std::string&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{nullptr, Error::New("centre down")};
  };
  rig.hc->sweepProxies(kBg);

  EXPECT_EQ(rig.LeaseOf(a)->ProxyID, "pA");
  EXPECT_FALSE(rig.sys.Ran("stop-redsocks.sh pA"));
  EXPECT_EQ(rig.central.calls.Count("ReleaseProxy"), 2u);
  EXPECT_EQ(rig.central.calls.Count("AcquireProxy"), 2u);
  EXPECT_TRUE(rig.LeaseOf(b) && rig.LeaseOf(c));
}

TEST_F(FailedEndpoint, NoReplacementRescuesTheTestedDeviceToo) {
  rig.hc->sweepProxies(kBg);  // ReportFault answers with no replacement

  EXPECT_TRUE(rig.lines.Has(
      "[recoverProxy] Server released old proxy pA for MAC AA:00:00:00:00:01, but provided no replacement. "
      "Clearing traffic and marking proxy as nil to rescue later."));
  // The centre already released pA; only the others give their lease back.
  EXPECT_FALSE(rig.central.calls.Has("ReleaseProxy key-AA:00:00:00:00:01 pA"));
  EXPECT_EQ(rig.central.calls.Count("AcquireProxy"), 3u);
  for (const auto& d : {a, b, c}) EXPECT_TRUE(rig.LeaseOf(d)) << d->MAC.str();
}

TEST_F(FailedEndpoint, BusyDeviceIsLeftUntouched) {
  // Holds BB as some other operation would, before the sweep can claim it.
  auto held = rig.dm->TryClaim(b);
  ASSERT_TRUE(held);
  rig.hc->sweepProxies(kBg);

  EXPECT_EQ(rig.LeaseOf(b)->ProxyID, "pB");
  // The claim belongs to the test, so the sweep must not have cleared it.
  EXPECT_TRUE(rig.Busy(b));
  // rig.all records router scripts and centre calls together, so one search for the MAC covers
  // both.
  for (auto& call : rig.all.All()) EXPECT_EQ(call.find("BB:00:00:00:00:02"), std::string::npos) << call;
  // Needs its own check: the stop command carries only the proxy id, so the search by MAC would
  // miss it.
  EXPECT_FALSE(rig.sys.Ran("stop-redsocks.sh pB"));
  EXPECT_EQ(rig.central.calls.Count("AcquireProxy"), 2u);  // A and C
}

// The centre hands out rA but its instance will not start. rA must go back, or it would stay
// allocated with no device using it, and AA then counts as stranded and is rescued.
TEST_F(FailedEndpoint, ReplacementThatWillNotStartIsGivenBack) {
  rig.central.onReport = [](const std::string&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{Lease("rA"), {}};
  };
  FailProbesAnd([](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    // Refuses rA alone, so the rescue's own start still works. The space at the end of the prefix
    // keeps longer ids that begin with rA from matching.
    if (a.Line().rfind("start-redsocks.sh rA ", 0) == 0) return system::RouterStep::Fail("port busy");
    return std::nullopt;
  });
  rig.hc->sweepProxies(kBg);

  EXPECT_TRUE(rig.lines.Has(
      "[recoverProxy] StartRedSocks failed for MAC AA:00:00:00:00:01: failed to start redsocks scripts: port busy. "
      "Releasing leaked new allocation rA"));
  EXPECT_TRUE(rig.central.calls.Has("ReleaseProxy key-AA:00:00:00:00:01 rA"));
  EXPECT_TRUE(rig.LeaseOf(a));  // rescued with a fresh lease
  // Shows that the lease came from onAcquire: rA was on 10.0.0.1.
  EXPECT_EQ(rig.LeaseOf(a)->ServerIP, "10.0.0.9");
}

// A stop that cuts the replacement's start short leaves no context to give
// it back with: it is kept, saved for the next start, never leaked.
TEST_F(FailedEndpoint, ReplacementWhoseStartTheStopCutsShortIsKept) {
  rig.central.onReport = [](const std::string&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{Lease("rA"), {}};
  };
  std::promise<void> starting;
  FailProbesAnd([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script != "start-redsocks.sh") return std::nullopt;
    // A promise can be set only once and throws on a second call, so this relies on the sweep
    // reaching a single start before it is stopped.
    starting.set_value();
    return system::RouterStep::Hang();
  });
  std::thread sweep([&] { rig.hc->sweepProxies(kBg); });
  // Fixes the order of events. If Stop() came before the start had begun, the sweep could end
  // without ever holding rA, and the case would not be tested.
  starting.get_future().wait();
  // Must come before the join, because the hanging start returns only once it is stopped.
  rig.hc->Stop();
  sweep.join();

  // Covers all three devices: rA is kept, and the sweep ends before BB and CC give up their
  // leases.
  EXPECT_THAT(rig.central.calls.Starting("ReleaseProxy"), IsEmpty());
  ASSERT_TRUE(rig.LeaseOf(a));
  EXPECT_EQ(rig.LeaseOf(a)->ProxyID, "rA");
  EXPECT_EQ(rig.LeaseOf(b)->ProxyID, "pB");
  EXPECT_EQ(rig.LeaseOf(c)->ProxyID, "pC");
  // A start cut short by the stop is not reported as a failure.
  EXPECT_EQ(rig.lines.Count("[recoverProxy] StartRedSocks failed"), 0u);
}

TEST(SweepProxies, EndpointPassingOnThirdAttemptIsNotReported) {
  Rig rig;
  rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  int attempts = 0;
  rig.sys.SetHook([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    // The && counts probes only. Attempts 1 and 2 fail; at the third, 3 < 3 is false and the fake
    // router lets it pass.
    if (a.script == "test-proxy-auth" && ++attempts < 3) return system::RouterStep::Fail("connection refused");
    return std::nullopt;
  });
  rig.hc->sweepProxies(kBg);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(rig.clock->Waits().size(), 2u);
  // Failed attempts leave no line in the log as long as a later one passes.
  EXPECT_THAT(rig.lines.All(), IsEmpty());
  EXPECT_EQ(rig.central.calls.Count("ReportFault"), 0u);
}

TEST(SweepProxies, UpstreamDownSkipsEverything) {
  Rig rig;
  // AA has an expiry and BB has no lease, so renewal and rescue would both have work to do. The
  // empty call list below shows that the interface check comes before them, not just before the
  // probes.
  rig.Add("AA:00:00:00:00:01", Lease("pA", "10.0.0.1", 1080, 999), 12301);
  rig.Add("BB:00:00:00:00:02", nullptr, 12302);
  rig.MarkUpstreamDown();
  rig.hc->sweepProxies(kBg);
  EXPECT_THAT(rig.lines.All(), ElementsAre("[sweepProxies] Upstream interface wwan2 is down; skipping remote proxy "
                                           "checks to avoid false fault reports."));
  EXPECT_THAT(rig.all.All(), IsEmpty());
}

TEST(SweepProxies, DeadInstanceIsRestartedOnItsPortAndNotProbed) {
  Rig rig;
  auto a = rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  rig.sys.Kill("pA");
  rig.hc->sweepProxies(kBg);
  // The list is exact and in order, so an added tunnel probe or a remove-device-proxy.sh would
  // fail it. The start uses the same port, 12301.
  EXPECT_THAT(rig.sys.Lines(), ElementsAre("count-stale-connections.sh 10.0.0.1 1080", "check-redsocks-alive.sh pA",
                                           "stop-redsocks.sh pA", "flush-conntrack.sh all",
                                           "start-redsocks.sh pA 10.0.0.1 1080 socks5 u - 12301",
                                           "add-device-proxy.sh AA:00:00:00:00:01 12301"))
      << "the redirect is replaced, never cleared first: the device would go out directly in between";

  rig.sys.ClearLines();
  // The first restart brought pA back to life, so it has to be killed again.
  rig.sys.Kill("pA");
  rig.sys.SetHook([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "start-redsocks.sh") return system::RouterStep::Fail("exit status 1");
    // A failed flush is logged and the restart carries on; a failed start ends it. Hence the two
    // lines below, in that order.
    if (a.script == "flush-conntrack.sh") return system::RouterStep::Fail("conntrack missing");
    return std::nullopt;
  });
  rig.hc->sweepProxies(kBg);
  EXPECT_THAT(
      rig.lines.All(),
      ElementsAre("[restartLocalRedSocks] FlushConntrack(all) failed: conntrack missing",
                  "[restartLocalRedSocks] Restart failed for MAC AA:00:00:00:00:01: failed to start redsocks scripts: "
                  "exit status 1. "
                  "Clearing traffic to avoid black hole."));
  // With nothing listening on port 12301 the redirect would swallow the device's traffic, so it is
  // taken away. The lease pA is kept all the same.
  EXPECT_TRUE(rig.sys.Ran("remove-device-proxy.sh AA:00:00:00:00:01"));
  EXPECT_EQ(rig.LeaseOf(a)->ProxyID, "pA");
  EXPECT_FALSE(rig.Busy(a));
}

// Takes one device through three sweeps that get further each time: no lease obtained, a lease
// whose instance will not start, and a full rescue. After either failure it must be stranded and
// free again, or the next sweep could not try.
TEST(SweepProxies, StrandedDeviceIsRescuedOrLeftForTheNextSweep) {
  Rig rig;
  auto a = rig.Add("AA:00:00:00:00:01", nullptr, 12301);
  rig.central.onAcquire = [](const Context&, const AgentCredential&, const std::string&) {
    // A missing proxy has to count as a failure even without an error; the log then prints the
    // absent error as <nil>.
    return Result<std::shared_ptr<ProxyConfig>>{};  // no error, no proxy
  };
  rig.hc->sweepProxies(kBg);
  EXPECT_THAT(rig.lines.All(),
              ElementsAre("[rescueStrandedDevice] AcquireProxy failed for stranded MAC AA:00:00:00:00:01: <nil>"));

  rig.lines.Clear();
  rig.central.onAcquire = [](const Context&, const AgentCredential&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{Lease("n1"), {}};
  };
  rig.sys.FailOn("start-redsocks.sh ", system::RouterStep::Fail("no redsocks"));
  rig.hc->sweepProxies(kBg);
  EXPECT_THAT(
      rig.lines.All(),
      ElementsAre("[rescueStrandedDevice] StartRedSocks failed for MAC AA:00:00:00:00:01: failed to start redsocks "
                  "scripts: no redsocks"));
  // The device does not keep a lease it cannot use, so n1 goes back and LeaseOf stays empty.
  EXPECT_TRUE(rig.central.calls.Has("ReleaseProxy key-AA:00:00:00:00:01 n1"));
  EXPECT_FALSE(rig.LeaseOf(a));

  rig.lines.Clear();
  rig.all.Clear();
  // Also removes the failure set by FailOn, which would otherwise stay in force.
  rig.sys.SetHook(nullptr);
  rig.hc->sweepProxies(kBg);
  // The instance is started before the redirect is added, so traffic is sent to port 12301 only
  // once something serves it. The new lease is not probed in this sweep.
  EXPECT_THAT(rig.all.All(),
              ElementsAre("AcquireProxy key-AA:00:00:00:00:01 AA:00:00:00:00:01 [][]",
                          "start-redsocks.sh n1 10.0.0.1 1080 socks5 u - 12301",
                          "remove-device-proxy.sh AA:00:00:00:00:01", "add-device-proxy.sh AA:00:00:00:00:01 12301"));
  EXPECT_THAT(rig.lines.All(),
              ElementsAre("[rescueStrandedDevice] Successfully rescued MAC AA:00:00:00:00:01. New ProxyID: n1"));
  EXPECT_EQ(rig.LeaseOf(a)->ProxyID, "n1");
}

TEST(SweepProxies, RenewsOnlyFreeDevicesWithAnExpiry) {
  Rig rig;
  // The last argument is the expiry. Each of the other two devices differs from AA in one point:
  // BB is claimed, and CC has expiry 0, which means there is nothing to renew.
  rig.Add("AA:00:00:00:00:01", Lease("pA", "10.0.0.1", 1080, 1000), 12301);
  auto b = rig.Add("BB:00:00:00:00:02", Lease("pB", "10.0.0.1", 1080, 1000), 12302);
  rig.Add("CC:00:00:00:00:03", Lease("pC", "10.0.0.1", 1080, 0), 12303);
  auto held = rig.dm->TryClaim(b);
  ASSERT_TRUE(held);
  rig.hc->sweepProxies(kBg);
  EXPECT_THAT(rig.central.calls.Starting("RenewProxy"), ElementsAre("RenewProxy key-AA:00:00:00:00:01 pA"));
}

TEST(SweepProxies, StaleSocketsRestartEverythingOnTheSecondHighSweep) {
  Rig rig;
  rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  // One above the threshold of 30.
  rig.sys.SetStaleConnections("10.0.0.1", 1080, 31);

  rig.hc->sweepProxies(kBg);
  EXPECT_EQ(rig.sys.Lines("test-proxy-auth").size(), 1u);  // first high sweep goes on as usual
  EXPECT_FALSE(rig.sys.Ran("flush-conntrack.sh all"));

  // Clears the router's commands only. The log keeps its lines, so the list below covers both
  // sweeps.
  rig.sys.ClearLines();
  rig.hc->sweepProxies(kBg);
  // The restart takes the place of the usual checks: the second sweep neither probes nor looks for
  // dead instances.
  EXPECT_EQ(rig.sys.Lines("test-proxy-auth").size(), 0u);
  EXPECT_EQ(rig.sys.Lines("check-redsocks-alive.sh").size(), 0u);
  EXPECT_TRUE(rig.sys.Ran("flush-conntrack.sh all"));
  EXPECT_TRUE(rig.sys.Ran("start-redsocks.sh pA 10.0.0.1 1080 socks5 u - 12301"));
  EXPECT_THAT(rig.lines.All(),
              ElementsAre("[shouldRecoverFromStaleSockets] Stale connection count 31 exceeded threshold 30 (1/2)",
                          "[shouldRecoverFromStaleSockets] Stale connection count 31 exceeded threshold 30 (2/2)",
                          "[RestartAllRedSocks] Restarting 1 redsocks instance(s), reason=stale socket threshold exceeded"));
  // Back at zero, so another restart would again take two high sweeps in a row.
  EXPECT_EQ(rig.state().staleSocketHighChecks, 0);
}

// Proxy sweeps that fail endpoints over, renew and rescue while agents
// register, move between MACs and unregister: afterwards no slot and no
// lease is left behind, and no two devices ever shared a port.
TEST(SweepProxies, RacingRegistrationsLeakNothing) {
  Rig rig;
  // Guards acquired and next, since registering agents and the sweep's rescues ask for leases from
  // different threads.
  std::mutex mu;
  std::set<std::string> acquired;
  int next = 0;
  rig.central.onAcquire = [&](const Context&, const AgentCredential&, const std::string&) {
    std::lock_guard lock(mu);
    const std::string id = "L" + std::to_string(++next);
    acquired.insert(id);
    return Result<std::shared_ptr<ProxyConfig>>{Lease(id, "10.0.0." + std::to_string(next % 3), 1080, 1000), {}};
  };
  // One endpoint of three always fails its tunnel test.
  rig.sys.SetHook([](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "test-proxy-auth" && a.args.at(1) == "10.0.0.0") {
      return system::RouterStep::Fail("dial tcp: i/o timeout");
    }
    return std::nullopt;
  });
  const std::vector<MAC> macs = {MAC("AA:00:00:00:00:01"), MAC("AA:00:00:00:00:02"), MAC("AA:00:00:00:00:03")};
  auto agent = [&](int t) {
    for (int i = 0; i < 60; ++i) {
      // The threads start one MAC apart and meet on the same three MACs. MACs repeat every three
      // steps and credentials every two, so an agent keeps changing MAC: with t = 0, agent0
      // registers the first MAC at i = 0 and the third at i = 2.
      const MAC& mac = macs[(i + t) % macs.size()];
      if (i % 4 == 3) {
        (void)rig.life.Unregister(kBg, mac);
        continue;
      }
      Applicant a{*Cred("agent" + std::to_string((i + t) % 2)), mac, "", "", true};
      (void)rig.life.Register(kBg, a);
      std::set<std::int64_t> ports;
      for (const auto& d : rig.dm->SnapshotAll()) {
        // insert reports false for a port that is already in the set, so two devices sharing one
        // are caught while the race is still running.
        EXPECT_TRUE(ports.insert(d.RedsocksPort).second) << "two devices on port " << d.RedsocksPort;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back(agent, t);
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) rig.hc->sweepProxies(kBg);
  });
  for (auto& t : threads) t.join();

  // Whatever the agents left registered is removed, so that any slot or lease still out afterwards
  // has been lost.
  for (const auto& mac : macs) (void)rig.life.Unregister(kBg, mac);
  EXPECT_THAT(rig.dm->SnapshotAll(), IsEmpty());
  // The slots are taken and not returned, so one still held shows up as an error. The 50 has to
  // match the size of the pool: with a larger one a lost slot would go unnoticed.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(!rig.pool.Allocate().err) << "slot " << i << " was never given back";
  std::set<std::string> returned;
  for (const auto& c : rig.central.calls.All()) {
    // A fault report counts as giving the lease back, since the centre releases the reported
    // proxy.
    for (const char* verb : {"ReleaseProxy ", "ReportFault "}) {
      if (c.rfind(verb, 0) == 0) {
        // Cuts out the proxy id, the second word after the verb. "ReportFault
        // key-AA:00:00:00:00:01 pA CONN_TIMEOUT ..." loses its verb, then the key, and leaves
        // "pA". In a release the id comes last, find returns npos, and substr keeps the rest
        // whole.
        std::string rest = c.substr(std::string(verb).size());
        rest = rest.substr(rest.find(' ') + 1);
        returned.insert(rest.substr(0, rest.find(' ')));
      }
    }
  }
  for (const auto& id : acquired) EXPECT_TRUE(returned.count(id)) << id << " was leased and never given back";
}

// Wrap has to pass on the kind of the inner error, or the wrapped greeting and DNS timeouts would
// end up as TARGET_UNREACHABLE. That is the fallback for a passed deadline, an error without a
// kind and an empty error.
TEST(FaultType, FromTheKindOfTheProbeError) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error::New("dial tcp: i/o timeout", ErrorKind::kTimeout), "CONN_TIMEOUT"},
      {Error::Wrap("greeting response failed: ", Error::New("read tcp x: i/o timeout", ErrorKind::kTimeout)),
       "CONN_TIMEOUT"},
      {Error::New("dial tcp x: connect: connection refused", ErrorKind::kRefused), "CONN_REFUSED"},
      {Error::Wrap("dns resolution failed for tunnel test: ", Error::New("lookup h: i/o timeout", ErrorKind::kTimeout)),
       "CONN_TIMEOUT"},
      // The words alone decide nothing.
      {Error::New("refused after timeout"), "TARGET_UNREACHABLE"},
      {Error::New("read tcp x: context deadline exceeded", ErrorKind::kDeadlineExceeded), "TARGET_UNREACHABLE"},
      {Error::New("no data through tunnel to 1.2.3.4:443"), "TARGET_UNREACHABLE"},
      {Error(), "TARGET_UNREACHABLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(FaultTypeFor(c.err), c.want) << c.err.String();
}

}  // namespace
}  // namespace ferrolane::healthtest

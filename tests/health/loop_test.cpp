/*
 * Tests the health checker's periodic work: dropping devices that are no longer seen, sending
 * agent heartbeats, keeping its timers, and stopping. The Liveness and Heartbeat tests call one
 * step directly on a Rig. The Loop and Stop tests run the whole loop in the background on a manual
 * clock, move time forward and count the router commands and control-centre calls that the fakes
 * recorded. The Stop tests catch the loop in the middle of a wait or call, then check that Stop
 * ends it without starting further work.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "health/fakes.h"

namespace ferrolane::healthtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

const Context kBg = Context::Background();

// The gap is 600 s inclusive: an unseen device aged 600 s stays and one aged 601 s goes. A device
// that is seen stays at 5000 s because the sweep renews its timestamp.
TEST(Liveness, DropsOnlyUnseenDevicesOlderThanTheGap) {
  struct Case {
    const char* name;
    std::int64_t age;
    // The query's answer and its error. The third row carries true together with an error, and the
    // error decides.
    Result<bool> seen;
    bool kept;
  } cases[] = {
      {"unseen at 600 s stays", 600, {false, {}}, true},
      {"unseen at 601 s goes", 601, {false, {}}, false},
      {"query error counts as unseen", 601, {true, Error::New("exit status 2")}, false},
      {"seen is refreshed however old", 5000, {true, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto d = rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
    // Backdated on the rig's own clock, which is the one the sweep measures age against.
    rig.dm->SetLastSeen(d, rig.clock->UnixNow() - c.age);
    if (c.seen.err) {
      rig.sys.FailOn("check-arp.sh ", system::RouterStep::Fail(c.seen.err.Message()));
    } else if (!c.seen.value) {
      // Add listed the device as a neighbour, so the list is emptied to make it unseen; the seen
      // row leaves it as it is.
      rig.sys.SetNeighbours({});
    }
    rig.hc->sweep(kBg);
    EXPECT_EQ(rig.dm->IsRegistered(d), c.kept);
    EXPECT_EQ(rig.sys.Ran("stop-redsocks.sh pA"), !c.kept);  // torn down when dropped
    if (c.kept && !c.seen.err && c.seen.value) {
      EXPECT_GT(rig.dm->Snapshot(d).LastSeenAt, rig.clock->UnixNow() - 10);
    }
    // Dropping a device prints nothing, and neither does a failed query.
    EXPECT_THAT(rig.lines.All(), IsEmpty());
  }
}

// The registry stamps registrations and heartbeats with the loop's own clock:
// a device that stops being seen goes once that clock has moved past the gap
// since its last sign of life, and a heartbeat starts the gap afresh.
TEST(Liveness, TheGapRunsOnTheLoopsClock) {
  Rig rig;
  auto d = rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  rig.sys.SetNeighbours({});
  // Exactly at the gap, so the device survives. The heartbeat below then moves the limit: at 1200
  // s the age is 600 again and the device stays, at 1201 s it goes.
  rig.clock->Advance(600s);
  rig.hc->sweep(kBg);
  ASSERT_TRUE(rig.dm->IsRegistered(d));
  ASSERT_FALSE(rig.dm->UpdateHeartbeat(MAC(d->MAC)));
  rig.clock->Advance(600s);
  rig.hc->sweep(kBg);
  ASSERT_TRUE(rig.dm->IsRegistered(d));
  rig.clock->Advance(1s);
  rig.hc->sweep(kBg);
  EXPECT_FALSE(rig.dm->IsRegistered(d));
  EXPECT_TRUE(rig.sys.Ran("stop-redsocks.sh pA"));
}

// Devices are grouped by the credential object they point to, not by its contents. DD and EE hold
// the same pointer and share one payload with p4 and p5, while FF holds an equal copy and gets a
// payload of its own.
TEST(Heartbeat, OnePayloadPerCredentialRecord) {
  Rig rig;
  auto shared = Cred("shared");
  rig.Add("AA:00:00:00:00:01", Lease("p1"), 12301, Cred("one"));
  // Neither a missing lease nor one with an empty ID counts as an active proxy, yet both agents
  // still send a heartbeat, with an empty list.
  rig.Add("BB:00:00:00:00:02", nullptr, 12302, Cred("two"));
  rig.Add("CC:00:00:00:00:03", Lease(""), 12303, Cred("three"));
  rig.Add("DD:00:00:00:00:04", Lease("p4"), 12304, shared);
  rig.Add("EE:00:00:00:00:05", Lease("p5"), 12305, shared);
  rig.Add("FF:00:00:00:00:06", Lease("p6"), 12306, std::make_shared<AgentCredential>(*shared));
  (void)rig.dm->AddDevice(core::MAC("AB:00:00:00:00:07"), nullptr, Lease("p7"), {6, 12307, 7});  // no credential

  // Seven devices give five payloads: two share one, and the device without a credential sends
  // none.
  rig.hc->sendAgentHeartbeat(kBg);
  const std::string tail = R"(,"gateway":"gw","version":"v0.9.31"})";
  EXPECT_THAT(rig.central.calls.Starting("AgentHeartbeat"),
              UnorderedElementsAre("AgentHeartbeat agent-one {\"active_proxies\":[\"p1\"]" + tail,
                                   "AgentHeartbeat agent-two {\"active_proxies\":[]" + tail,
                                   "AgentHeartbeat agent-three {\"active_proxies\":[]" + tail,
                                   "AgentHeartbeat agent-shared {\"active_proxies\":[\"p4\",\"p5\"]" + tail,
                                   "AgentHeartbeat agent-shared {\"active_proxies\":[\"p6\"]" + tail));
}

TEST(Heartbeat, GatewayNameFallsBackToHostThenUnknown) {
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"router-host", R"(AgentHeartbeat agent-one {"active_proxies":[],"gateway":"router-host","version":"v0.9.31"})"},
      {"", R"(AgentHeartbeat agent-one {"active_proxies":[],"gateway":"OpenWrt-Unknown","version":"v0.9.31"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // With no configured name the host's name is used, and if that is empty too, the fixed text
    // "OpenWrt-Unknown".
    Rig rig([](HealthOptions& o) { o.gatewayName = ""; });
    rig.sys.SetHostName(c.host);
    rig.Add("AA:00:00:00:00:01", nullptr, 12301, Cred("one"));
    rig.hc->sendAgentHeartbeat(kBg);
    EXPECT_THAT(rig.central.calls.All(), ElementsAre(c.want));
  }
}

TEST(Heartbeat, OneFailureDoesNotStopTheOthers) {
  Rig rig;
  rig.Add("AA:00:00:00:00:01", Lease("p1"), 12301, Cred("one"));
  rig.Add("BB:00:00:00:00:02", Lease("p2"), 12302, Cred("two"));
  rig.Add("CC:00:00:00:00:03", Lease("p3"), 12303, Cred("three"));
  // Only agent-two's call fails; the other two must still go out, and the one printed line names
  // the agent that failed.
  rig.central.onHeartbeat = [](const AgentCredential& c, const ordered_json&) {
    return c.AgentID == "agent-two" ? Error::New("HTTP 502") : Error();
  };
  rig.hc->sendAgentHeartbeat(kBg);
  EXPECT_EQ(rig.central.calls.Count("AgentHeartbeat"), 3u);
  EXPECT_THAT(rig.lines.All(), ElementsAre("[HealthChecker] Failed to send agent heartbeat for agent-two: HTTP 502"));
}

// The divisor says on which check cycles the proxies are swept. It is the whole-number quotient,
// at least 1: 45 s over 20 s gives 2, and 10 s over 20 s would give 0 but is raised to 1.
TEST(Loop, ProxySweepDivisor) {
  struct Case {
    Clock::Duration proxy, check;
    std::int64_t want;
  } cases[] = {{45s, 20s, 2}, {10s, 20s, 1}, {60s, 20s, 3}, {20s, 20s, 1}};
  for (const auto& c : cases) {
    Rig rig([&](HealthOptions& o) {
      o.proxyInterval = c.proxy;
      o.checkInterval = c.check;
    });
    EXPECT_EQ(rig.hc->proxySweepDivisor(), c.want);
  }
}

// The loop on a manual clock, run in the background.
struct LoopRig : Rig {
  // Passing false turns the instant clock off, so time moves only when a test advances it.
  explicit LoopRig(const std::function<void(HealthOptions&)>& tune = nullptr) : Rig(tune, false) {}
  void Run() {
    hc->StartInBackground(kBg);
    // The test must not move time before the loop has reached its first wait.
    clock->AwaitBlocked();
  }
};

TEST(Loop, ProxySweepOnEverySecondCycleAndHeartbeatSeesItsRepairs) {
  LoopRig rig;
  rig.Add("AA:00:00:00:00:01", nullptr, 12301, Cred("one"));
  rig.central.onAcquire = [](const Context&, const AgentCredential&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{Lease("fresh"), {}};
  };
  rig.Run();

  // Proxy sweeps so far, after each cycle: the rescue of cycle 2, then the
  // stale count of each later sweep.
  std::vector<std::size_t> acquires;
  for (int cycle = 1; cycle <= 6; ++cycle) {
    // One check period per step. The device has no lease, so the sweep of cycle 2 acquires one;
    // the sweeps of cycles 4 and 6 find a lease and count stale connections, which gives 0, 1, 1,
    // 2, 2, 3.
    rig.clock->AdvanceAndSettle(20s);
    acquires.push_back(rig.sys.Lines("count-stale-connections.sh").size() + rig.central.calls.Count("AcquireProxy"));
    if (cycle == 2) {
      // The rescue of this cycle's sweep is in this cycle's heartbeat.
      EXPECT_EQ(rig.central.calls.Starting("AgentHeartbeat").back(),
                R"(AgentHeartbeat agent-one {"active_proxies":["fresh"],"gateway":"gw","version":"v0.9.31"})");
    }
  }
  EXPECT_THAT(acquires, ElementsAre(0, 1, 1, 2, 2, 3));
  EXPECT_EQ(rig.sys.Lines("check-arp.sh").size(), 6u);
  EXPECT_EQ(rig.central.calls.Count("AgentHeartbeat"), 6u);
  EXPECT_EQ(rig.sys.Lines("check-interface-up.sh").size(), 6u);  // four firings per 20 s jump, collapsed
}

TEST(Loop, MissedFiringsCollapseAndTimersKeepTheirGrid) {
  LoopRig rig([](HealthOptions& o) { o.autoProvision = true; });
  rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  rig.Run();

  rig.clock->AdvanceAndSettle(100s);  // five check periods, twenty upstream, three provisioning
  EXPECT_EQ(rig.sys.Lines("check-arp.sh").size(), 1u);
  EXPECT_EQ(rig.sys.Lines("check-interface-up.sh").size(), 1u);
  EXPECT_EQ(rig.sys.Lines("get-router-connected-devices.sh").size(), 1u);

  rig.clock->AdvanceAndSettle(19s);
  EXPECT_EQ(rig.sys.Lines("check-arp.sh").size(), 1u);
  rig.clock->AdvanceAndSettle(1s);  // 120 s is on the check timer's grid
  EXPECT_EQ(rig.sys.Lines("check-arp.sh").size(), 2u);
  // Provisioning keeps its 30 s grid of 30, 60, 90 and 120 s. Counted from the 100 s jump, its
  // next run would have come only at 130 s.
  EXPECT_EQ(rig.sys.Lines("get-router-connected-devices.sh").size(), 2u);
}

TEST(Loop, ProvisioningOnlyWhenEnabled) {
  LoopRig rig;
  rig.Run();
  rig.clock->AdvanceAndSettle(30s);
  EXPECT_EQ(rig.sys.Lines("get-router-connected-devices.sh").size(), 0u);
  // The upstream check shows that the loop did run, so the missing listing is due to the option
  // being off.
  EXPECT_EQ(rig.sys.Lines("check-interface-up.sh").size(), 1u);
}

TEST(Stop, AProbeCutShortReportsNothing) {
  LoopRig rig;
  rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  std::promise<void> testing;
  rig.sys.SetHook([&](const Context& ctx, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script != "test-proxy-auth") return std::nullopt;
    // A promise can be set only once, so a second probe would throw here.
    testing.set_value();
    return system::RouterStep::Hang();
  });
  rig.Run();
  rig.clock->AdvanceAndSettle(20s);
  // Advance without settling, because this cycle hangs in the probe and does not get back to
  // waiting on the clock.
  rig.clock->Advance(20s);  // the second cycle sweeps
  testing.get_future().wait();
  rig.hc->Stop();

  // A probe ended by the shutdown says nothing about the proxy, so it must not be reported as a
  // fault or lead to a replacement.
  EXPECT_EQ(rig.central.calls.Count("ReportFault"), 0u);
  EXPECT_EQ(rig.sys.Lines("start-redsocks.sh").size(), 0u);
  EXPECT_EQ(rig.LeaseOf(rig.dm->GetDevice(core::MAC("AA:00:00:00:00:01")))->ProxyID, "pA");
  EXPECT_THAT(rig.lines.All(), IsEmpty());
}

TEST(Stop, InterruptsTheRecoveryDebounceWithoutRestarting) {
  LoopRig rig;
  rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  bool up = false;
  rig.sys.SetHook([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "check-interface-up.sh") rig.sys.SetInterfaceUp(a.args.at(0), up);
    return std::nullopt;
  });
  rig.Run();
  rig.clock->AdvanceAndSettle(5s);
  // The hook reads this variable on the loop's thread without a lock, so it is changed only while
  // the loop is blocked on the clock.
  up = true;
  rig.clock->AdvanceAndSettle(5s);  // now blocked in the 5 s debounce
  EXPECT_EQ(rig.clock->Waits().back(), Clock::Duration(5s));
  rig.hc->Stop();

  // The checks at 5 s and 10 s. The one due after the debounce does not run, so neither does the
  // recovery's conntrack flush.
  EXPECT_EQ(rig.sys.Lines("check-interface-up.sh").size(), 2u);
  EXPECT_FALSE(rig.sys.Ran("flush-conntrack.sh all"));
  EXPECT_THAT(rig.lines.All(), ElementsAre("[checkUpstreamRecovery] Upstream interface wwan2 is down; proxy checks "
                                           "will pause until recovery."));
}

// A control centre that stalls a renewal must not hold the shutdown up, nor
// leave it a replacement to set up once it answers.
TEST(Stop, ARenewalInFlightEndsAtOnceAndAsksForNoReplacement) {
  LoopRig rig;
  // The expiry of 1000 makes the lease due for renewal when the second cycle sweeps.
  auto d = rig.Add("AA:00:00:00:00:01", Lease("pA", "10.0.0.1", 1080, 1000), 12301);
  std::promise<void> renewing;
  // Signals that the renewal has begun, then holds it until Stop cancels the context.
  rig.central.onRenew = [&](const Context& ctx) {
    renewing.set_value();
    ctx.Wait();
    return Result<std::int64_t>{0, Canceled()};
  };
  // A replacement would be granted if asked for, so pA staying in place shows that the loop did
  // not try.
  rig.central.onAcquire = [](const Context&, const AgentCredential&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{Lease("late"), {}};
  };
  rig.Run();
  rig.clock->AdvanceAndSettle(20s);
  rig.clock->Advance(20s);
  renewing.get_future().wait();
  rig.hc->Stop();

  EXPECT_EQ(rig.central.calls.Count("AcquireProxy"), 0u);
  EXPECT_EQ(rig.sys.Lines("update-device-proxy.sh").size(), 0u);
  EXPECT_EQ(rig.LeaseOf(d)->ProxyID, "pA");
  // The busy mark set for the renewal has to be cleared on the cancelled path as well.
  EXPECT_FALSE(rig.Busy(d));
}

TEST(Stop, ARescueInFlightStartsNothingAndKeepsItsLease) {
  LoopRig rig;
  auto d = rig.Add("AA:00:00:00:00:01", nullptr, 12301);
  std::promise<void> acquiring;
  // Unlike the cancelled renewal, this call succeeds after the context has ended. The lease is now
  // held at the centre, so it is kept on the device, but no instance or redirect is set up for it.
  rig.central.onAcquire = [&](const Context& ctx, const AgentCredential&, const std::string&) {
    acquiring.set_value();
    ctx.Wait();  // the centre answers just as the daemon stops
    return Result<std::shared_ptr<ProxyConfig>>{Lease("late"), {}};
  };
  rig.Run();
  rig.clock->AdvanceAndSettle(20s);
  rig.clock->Advance(20s);
  acquiring.get_future().wait();
  rig.hc->Stop();
  // Taken after Stop, to show that the later Start adds no calls.
  const auto after = rig.all.All();

  EXPECT_EQ(rig.sys.Lines("start-redsocks.sh").size(), 0u);
  EXPECT_EQ(rig.sys.Lines("add-device-proxy.sh").size(), 0u);
  EXPECT_EQ(rig.LeaseOf(d)->ProxyID, "late");  // saved for the next start
  EXPECT_FALSE(rig.Busy(d));
  rig.hc->Start(kBg);  // returns at once once stopped
  EXPECT_EQ(rig.all.All(), after);
}

}  // namespace
}  // namespace ferrolane::healthtest

/*
 * Checks how the health checker follows the loss and return of the upstream interface, and when
 * stale connection counts call for a restart of all redsocks instances. The state table gives each
 * row its own Rig: Reach brings it into the starting state, a hook plays the row's interface
 * answers in order, and the final state, log, flush and waits are compared. The two subjects share
 * a counter of high stale-socket sweeps, which a confirmed recovery resets, so each row starts
 * with it at one. The remaining tests repeat one call on the same Rig and follow its counters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "health/fakes.h"

namespace ferrolane::healthtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Context kBg = Context::Background();

// One interface answer: up, down, or a failed query.
enum Answer { kUp, kDown, kFail };

// The part of the checker's state that decides the next step. The defaults must match a new
// checker, because for them Reach feeds no answers and still asserts equality.
struct State {
  bool down = false;
  // Set once a failed query has been logged; further failures stay silent until an answer clears
  // it.
  bool latch = false;
  // Failures in a row, counted only while the interface is taken to be down.
  std::int64_t errors = 0;
  bool operator==(const State&) const = default;
};

State Watch(const Rig& rig) {
  const UpstreamState s = rig.state();
  return {s.wasDown, s.checkErrorLogged, s.checkErrors};
}

// Brings the checker into `want` by the interface answers that lead there,
// with one high stale-socket sweep counted, then forgets how it got there.
void Reach(Rig& rig, State want) {
  std::vector<Answer> answers;
  if (want.down) answers.push_back(kDown);
  // For {down, latch, 3} this gives one kDown and three kFail. For {up, latch, 0} the second
  // condition adds a single kFail, which sets the latch but is not counted while up. The kDown has
  // to come first, since failures count only after it.
  for (std::int64_t i = 0; i < want.errors || (want.latch && answers.empty()); ++i) answers.push_back(kFail);
  for (Answer a : answers) {
    rig.sys.SetInterfaceUp("wwan2", a == kUp);
    if (a == kFail) rig.sys.FailOn("check-interface-up.sh ", system::RouterStep::Fail("ubus timeout"));
    rig.hc->checkUpstreamRecovery(kBg);
    // Removes the failure so that it cannot spill over into the next answer.
    rig.sys.SetHook(nullptr);
  }
  rig.sys.SetInterfaceUp("wwan2", true);
  // 31 is one over the threshold, so one high sweep is counted. In the table a restart then shows
  // as 0 and any other outcome as 1.
  rig.sys.SetStaleConnections("10.0.0.1", 1080, 31);
  (void)rig.hc->shouldRecoverFromStaleSockets(kBg, rig.dm->GetActiveDevices());
  rig.sys.SetStaleConnections("10.0.0.1", 1080, 0);
  ASSERT_EQ(Watch(rig), want);
  ASSERT_EQ(rig.state().staleSocketHighChecks, 1);
  rig.Forget();
}

// An up answer while down clears the latch and the failure count at once, but the down flag waits
// for the recheck. A second up clears it and restarts, a failed recheck clears it without a
// restart, and a down answer keeps it. The twelfth failure in a row also clears it without a
// restart.
TEST(CheckUpstreamRecovery, StateTable) {
  const std::string kFailLine =
      "[checkUpstreamRecovery] Failed to check upstream interface wwan2: failed to check interface wwan2: ubus timeout";
  struct Case {
    const char* name;
    State before;
    std::vector<Answer> answers;  // first query, then the recheck after the debounce
    State after;
    std::vector<std::string> lines;
    // Expects the restart of all instances, seen by the full conntrack flush and the counter back
    // at 0.
    bool restart = false;
    bool cancelled = false;
    // With 0 there is no debounce and no recheck, so a single up answer is enough to recover.
    std::int64_t delaySeconds = 5;
  } cases[] = {
      {"up, query fails", {false, false, 0}, {kFail}, {false, true, 0}, {kFailLine}},
      {"up, query fails again", {false, true, 0}, {kFail}, {false, true, 0}, {}},
      {"up, interface up", {false, true, 0}, {kUp}, {false, false, 0}, {}},
      {"up, interface down",
       {false, true, 0},
       {kDown},
       {true, false, 0},
       {"[checkUpstreamRecovery] Upstream interface wwan2 is down; proxy checks will pause until recovery."}},
      {"down, interface down", {true, true, 3}, {kDown}, {true, false, 0}, {}},
      {"down, first failure", {true, false, 0}, {kFail}, {true, true, 1}, {kFailLine}},
      {"down, failure below the limit", {true, true, 10}, {kFail}, {true, true, 11}, {}},
      {"down, twelfth failure",
       {true, true, 11},
       {kFail},
       {false, true, 0},
       {"[checkUpstreamRecovery] Interface wwan2 check failed 12 consecutive times while upstreamWasDown=true. "
        "Auto-resetting to unblock provisioning."}},
      {"down, cancelled during the debounce", {true, true, 4}, {kUp}, {true, false, 0}, {}, false, true},
      {"down, recheck fails",
       {true, false, 0},
       {kUp, kFail},
       {false, false, 0},
       {"[checkUpstreamRecovery] Failed to confirm upstream interface wwan2 recovery: failed to check "
        "interface wwan2: ubus timeout. Resetting "
        "upstreamWasDown anyway to avoid stuck state."}},
      {"down, dropped again",
       {true, false, 0},
       {kUp, kDown},
       {true, false, 0},
       {"[checkUpstreamRecovery] Upstream interface wwan2 dropped again during recovery debounce."}},
      {"down, recovered",
       {true, true, 2},
       {kUp, kUp},
       {false, false, 0},
       {"[RestartAllRedSocks] Restarting 1 redsocks instance(s), reason=upstream interface recovered",
        "[checkUpstreamRecovery] Upstream interface wwan2 recovered; restarted 1 redsocks instance(s) and flushed "
        "conntrack."},
       true},
      {"down, recovered without debounce",
       {true, false, 0},
       {kUp},
       {false, false, 0},
       {"[RestartAllRedSocks] Restarting 1 redsocks instance(s), reason=upstream interface recovered",
        "[checkUpstreamRecovery] Upstream interface wwan2 recovered; restarted 1 redsocks instance(s) and flushed "
        "conntrack."},
       true,
       false,
       0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([&](HealthOptions& o) { o.upstreamRecoveryDelay = std::chrono::seconds(c.delaySeconds); });
    rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
    Reach(rig, c.before);
    // Shared, so that the hook and the check after the call look at the same queue even if the
    // hook is copied.
    auto answers = std::make_shared<std::deque<Answer>>(c.answers.begin(), c.answers.end());
    auto [ctx, cancel] = WithCancel(kBg);
    rig.sys.SetHook([answers, &rig, &c, cancel = cancel](const Context&, const system::RouterAction& a)
                        -> std::optional<system::RouterStep> {
      if (a.script != "check-interface-up.sh") return std::nullopt;
      // A query too many fails and adds a line to the log, instead of quietly repeating the last
      // answer.
      if (answers->empty()) return system::RouterStep::Fail("unexpected query");
      Answer next = answers->front();
      answers->pop_front();
      if (next == kFail) return system::RouterStep::Fail("ubus timeout");
      // Only the fake interface is changed; returning nullopt below lets the router answer the
      // query from that new state.
      rig.sys.SetInterfaceUp(a.args.at(0), next == kUp);
      if (c.cancelled) cancel();  // once answered: the debounce that follows is cut short
      return std::nullopt;
    });

    rig.hc->checkUpstreamRecovery(ctx);

    // An empty queue shows that the recheck was really asked for in the rows that list two
    // answers.
    EXPECT_TRUE(answers->empty()) << "queries left unasked";
    EXPECT_EQ(Watch(rig), c.after);
    EXPECT_EQ(rig.lines.All(), c.lines);
    EXPECT_EQ(rig.sys.Ran("flush-conntrack.sh all"), c.restart);
    EXPECT_EQ(rig.state().staleSocketHighChecks, c.restart ? 0 : 1);
    // Two answers mean that the debounce ran in full, so exactly one wait of 5 seconds is due. The
    // cancelled row and the one with no delay have a single answer and are left out.
    if (c.answers.size() == 2) {
      EXPECT_EQ(rig.clock->Waits(), std::vector<Clock::Duration>{std::chrono::seconds(5)});
    }
  }
}

// Counts through the limit in one run: after 11 failures the interface still counts as down, and
// the twelfth resets it. The two lines are the first failure and the reset, with those in between
// kept silent by the latch.
TEST(CheckUpstreamRecovery, TwelveFailuresWhileDownPrintTwoLinesAndResetWithoutRestart) {
  Rig rig;
  rig.Add("AA:00:00:00:00:01", Lease("pA"), 12301);
  rig.MarkUpstreamDown();
  rig.sys.FailOn("check-interface-up.sh ", system::RouterStep::Fail("boom"));
  for (int i = 1; i <= 11; ++i) rig.hc->checkUpstreamRecovery(kBg);
  EXPECT_TRUE(rig.state().wasDown);
  rig.hc->checkUpstreamRecovery(kBg);
  EXPECT_FALSE(rig.state().wasDown);
  EXPECT_EQ(rig.lines.All().size(), 2u);
  // Giving up on the query is no proof of recovery, so nothing is restarted or flushed.
  EXPECT_FALSE(rig.sys.Ran("flush-conntrack.sh all"));
}

TEST(CheckUpstreamRecovery, EmptyInterfaceDisablesTheWatch) {
  Rig rig([](HealthOptions& o) { o.upstreamInterface = ""; });
  rig.hc->checkUpstreamRecovery(kBg);
  EXPECT_THAT(rig.sys.Lines(), IsEmpty());
}

TEST(ShouldRecoverFromStaleSockets, CountsEachEndpointOnceAndNeedsTwoHighSweeps) {
  Rig rig;
  rig.Add("AA:00:00:00:00:01", Lease("p1", "10.0.0.1", 1080), 12301);
  rig.Add("BB:00:00:00:00:02", Lease("p2", "10.0.0.1", 1080), 12302);
  rig.Add("CC:00:00:00:00:03", Lease("p3", "10.0.0.2", 1080), 12303);
  rig.Add("DD:00:00:00:00:04", Lease("p4", "10.0.0.3", 1080), 12304);
  rig.Add("EE:00:00:00:00:05", Lease("p5", "", 1080), 12305);
  rig.Add("FF:00:00:00:00:06", nullptr, 12306);
  // Two endpoints answer, so 15 makes a total of 30 and 16 makes 32. Counting the endpoint of AA
  // and BB twice would give 45 at the first call and already be too high.
  std::int64_t perEndpoint = 15;
  // perEndpoint is captured by reference, so each change below applies to the next call.
  rig.sys.SetHook([&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script != "count-stale-connections.sh") return std::nullopt;
    // A failed count is logged and adds nothing to the total; the other endpoints still count.
    if (a.args.at(0) == "10.0.0.3") return system::RouterStep::Fail("conntrack: not found");
    rig.sys.SetStaleConnections(a.args.at(0), 1080, perEndpoint);
    return std::nullopt;
  });
  auto devices = rig.dm->GetActiveDevices();

  // The total has to exceed 30, so exactly 30 is not high. Six devices lead to three queries: AA
  // and BB share one, and EE and FF cause none.
  EXPECT_FALSE(rig.hc->shouldRecoverFromStaleSockets(kBg, devices));  // 30: not high
  EXPECT_THAT(rig.sys.Lines(), ElementsAre("count-stale-connections.sh 10.0.0.1 1080",
                                               "count-stale-connections.sh 10.0.0.2 1080",
                                               "count-stale-connections.sh 10.0.0.3 1080"));
  perEndpoint = 16;
  EXPECT_FALSE(rig.hc->shouldRecoverFromStaleSockets(kBg, devices));
  perEndpoint = 15;
  // One sweep back at 30 drops the count to zero, so the next high sweep is again the first of
  // two. Only high sweeps that follow each other lead to a restart.
  EXPECT_FALSE(rig.hc->shouldRecoverFromStaleSockets(kBg, devices));
  perEndpoint = 16;
  EXPECT_FALSE(rig.hc->shouldRecoverFromStaleSockets(kBg, devices));
  EXPECT_TRUE(rig.hc->shouldRecoverFromStaleSockets(kBg, devices));
  EXPECT_FALSE(rig.hc->shouldRecoverFromStaleSockets(kBg, devices));  // counting starts over

  // Inside this test the name hides the enumerator kFail declared above.
  const std::string kFail =
      "[shouldRecoverFromStaleSockets] Failed to count stale connections for 10.0.0.3:1080: failed to count stale "
      "connections for 10.0.0.3:1080: conntrack: not found";
  // Each of the six calls logs its failed endpoint before anything about the total. The first has
  // no second line, since 30 is not high and there was no earlier high sweep to recover from.
  EXPECT_THAT(rig.lines.All(),
              ElementsAre(kFail, kFail,
                          "[shouldRecoverFromStaleSockets] Stale connection count 32 exceeded threshold 30 (1/2)",
                          kFail, "[shouldRecoverFromStaleSockets] Stale connection count recovered: 30 <= 30", kFail,
                          "[shouldRecoverFromStaleSockets] Stale connection count 32 exceeded threshold 30 (1/2)",
                          kFail,
                          "[shouldRecoverFromStaleSockets] Stale connection count 32 exceeded threshold 30 (2/2)",
                          kFail,
                          "[shouldRecoverFromStaleSockets] Stale connection count 32 exceeded threshold 30 (1/2)"));
}

TEST(ShouldRecoverFromStaleSockets, HugeCountsDoNotWrapAround) {
  Rig rig;
  rig.Add("AA:00:00:00:00:01", Lease("p1", "10.0.0.1", 1080), 12301);
  rig.Add("BB:00:00:00:00:02", Lease("p2", "10.0.0.2", 1080), 12302);
  rig.sys.SetStaleConnections("10.0.0.1", 1080, INT64_MAX);
  rig.sys.SetStaleConnections("10.0.0.2", 1080, INT64_MAX);
  EXPECT_FALSE(rig.hc->shouldRecoverFromStaleSockets(kBg, rig.dm->GetActiveDevices()));
  // The check that matters here: a sum wrapped round to a negative number would also return false
  // above, but would leave the counter at 0 instead of 1.
  EXPECT_EQ(rig.state().staleSocketHighChecks, 1);
}

}  // namespace
}  // namespace ferrolane::healthtest

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/registry_fixture.h"
#include "core/state_writer.h"
#include "support/fake_clock.h"

using namespace ferrolane;
using namespace ferrolane::core;
using ferrolane::testing::RegistryTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::_;
using ferrolane::testing::Exists;
using ferrolane::testing::ReadFile;

namespace {

const Context bg = Context::Background();

TEST_F(RegistryTest, LookupsIgnoreLetterCase) {
  Add("aa:bb:cc:00:00:01", Lease("p1"));
  auto d = dm->GetDevice(core::MAC("AA:BB:CC:00:00:01"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->MAC.str(), "AA:BB:CC:00:00:01");
  EXPECT_EQ(dm->GetDeviceByAgentID("agent-static-key"), d);
  EXPECT_EQ(dm->GetDeviceByAgentID("AGENT-STATIC-KEY"), nullptr);
  EXPECT_EQ(dm->UpdateHeartbeat(core::MAC("zz")).Message(), "device not found");
  EXPECT_EQ(life.Unregister(bg, core::MAC("zz")).Message(), "device not found");
  EXPECT_THAT(Calls(), IsEmpty());
}

// An address has one form from where it comes in: the registry, the router
// scripts and the answers all see what Parse made of it.
TEST(MACAddress, ParseAcceptsOnlySixOctetsAndWritesOneForm) {
  struct {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"aa:bb:cc:0d:ee:ff", "AA:BB:CC:0D:EE:FF"},
      {"AA-bb-CC-dd-EE-ff", "AA:BB:CC:DD:EE:FF"},
      {"aa:bb-cc:dd:ee:ff", nullptr},   // mixed separators
      {"aa:bb:cc:dd:ee:f", nullptr},    // short octet
      {"aa:bb:cc:dd:ee:fff", nullptr},  // long octet
      {"aa.bb.cc.dd.ee.ff", nullptr},
      {"gg:bb:cc:dd:ee:ff", nullptr},
      {"aa:bb:cc:dd:ee:f\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto mac = MAC::Parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(mac) << c.text;
    } else {
      ASSERT_TRUE(mac) << c.text;
      EXPECT_EQ(mac->str(), c.want);
      EXPECT_EQ(*mac, MAC(c.want));
    }
  }
}

TEST_F(RegistryTest, UnregisterWithoutLease) {
  Add("aa:bb:cc:00:00:01", nullptr);
  Add("aa:bb:cc:00:00:02", nullptr);
  ASSERT_TRUE(life.Unregister(bg, core::MAC("aa:bb:cc:00:00:01")).ok());
  EXPECT_EQ(dm->GetDevice(core::MAC("AA:BB:CC:00:00:01")), nullptr);
  EXPECT_THAT(Calls(), ElementsAre("remove-device-proxy.sh AA:BB:CC:00:00:01"));  // in the one form, whatever form came in
  EXPECT_EQ(pool.Allocate().value.Slot, 0);  // slot given back
  EXPECT_EQ(FlushedFile().find("AA:BB:CC:00:00:01"), std::string::npos);
}

// The slot stays taken until the instance on its port has stopped: a
// registration in between must not be handed a port still in use.
TEST_F(RegistryTest, UnregisterWithLeaseTearsDownInOrder) {
  Add("AA:BB:CC:00:00:01", Lease("p1"), "dyn-key");
  std::vector<std::int64_t> handedOut;
  routerHook = [&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "stop-redsocks.sh") {
      auto [slot, err] = pool.Allocate();
      handedOut.push_back(slot.Slot);
      pool.Release(slot.Slot);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(life.Unregister(bg, core::MAC("AA:BB:CC:00:00:01")).ok());
  EXPECT_THAT(Calls(),
              ElementsAre("remove-device-proxy.sh AA:BB:CC:00:00:01", "stop-redsocks.sh p1", "release p1 as dyn-key"));
  EXPECT_THAT(handedOut, ElementsAre(1));  // slot 0 is still the stopping instance's
  EXPECT_EQ(pool.Allocate().value.Slot, 0);
  EXPECT_EQ(FlushedFile(), "{}");
}

// An agent's unregistration leaves another agent's device alone; a record
// read back without its credential belongs to nobody.
TEST_F(RegistryTest, UnregisterOnBehalfOfAnAgentChecksTheOwner) {
  auto theirs = Add("AA:BB:CC:00:00:01", Lease("p1"), "key-a");
  bool refused = false;
  EXPECT_TRUE(life.UnregisterFor(bg, core::MAC("aa:bb:cc:00:00:01"), "agent-key-b", refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(dm->GetDevice(core::MAC("AA:BB:CC:00:00:01")), theirs);
  EXPECT_THAT(Calls(), IsEmpty());

  ASSERT_TRUE(life.UnregisterFor(bg, core::MAC("AA:BB:CC:00:00:01"), "agent-key-a", refused).ok());
  EXPECT_FALSE(refused);
  EXPECT_THAT(Calls(),
              ElementsAre("remove-device-proxy.sh AA:BB:CC:00:00:01", "stop-redsocks.sh p1", "release p1 as key-a"));

  ASSERT_FALSE(dm->AddDevice(core::MAC("AA:BB:CC:00:00:02"), nullptr, nullptr, {1, 12302, 2}));
  EXPECT_TRUE(life.UnregisterFor(bg, core::MAC("AA:BB:CC:00:00:02"), "agent-key-b", refused).ok());
  EXPECT_EQ(life.UnregisterFor(bg, core::MAC("AA:BB:CC:00:00:03"), "agent-key-b", refused).Message(), "device not found");
  EXPECT_FALSE(refused);
}

TEST_F(RegistryTest, SecondAddReplacesWithoutCleanup) {
  Add("AA:BB:CC:00:00:01", Lease("p1"));
  Add("aa:bb:cc:00:00:01", Lease("p2"));  // slot 1
  EXPECT_EQ(dm->GetDevice(core::MAC("AA:BB:CC:00:00:01"))->ProxyConfig->ProxyID, "p2");
  EXPECT_EQ(dm->GetActiveDevices().size(), 1u);
  EXPECT_EQ(pool.Allocate().value.Slot, 2);  // the first record's slot stays taken
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(RegistryTest, RestoreBringsDevicesBack) {
  ActiveDevice dyn;  // lower-case key, busy in the file, unknown key
  dyn.Credential = Cred("dyn-key");
  dyn.ProxyConfig = Lease("p1", 50);
  dyn.Renewing = true;
  dyn.MAC = MAC("aa:bb:cc:00:00:01");
  dyn.Slot = 3;
  dyn.MarkID = 4;
  dyn.RedsocksPort = 20003;
  ActiveDevice stat;  // static key, its instance will not start
  stat.MAC = MAC("AA:BB:CC:00:00:02");
  stat.Credential = Cred("static-key");
  stat.ProxyConfig = Lease("p2");
  stat.Slot = 0;
  stat.RedsocksPort = 20000;
  ActiveDevice bare;  // no lease, no credential
  bare.MAC = MAC("AA:BB:CC:00:00:03");
  bare.Slot = 1;
  ASSERT_TRUE(sm->Persist({{"aa:bb:cc:00:00:01", dyn}, {"AA:BB:CC:00:00:02", stat}, {"AA:BB:CC:00:00:03", bare}}).ok());
  failStart.insert("p2");

  ASSERT_TRUE(life.Restore(bg).ok());
  auto d1 = dm->GetDevice(core::MAC("AA:BB:CC:00:00:01"));
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->MAC.str(), "AA:BB:CC:00:00:01");
  EXPECT_FALSE(d1->Renewing);
  EXPECT_EQ(d1->ProxyConfig->ExpireAt, 50);
  EXPECT_NE(dm->GetDevice(core::MAC("AA:BB:CC:00:00:02")), nullptr);
  EXPECT_NE(dm->GetDevice(core::MAC("AA:BB:CC:00:00:03")), nullptr);
  // Devices come back in no set order; each one's own steps keep theirs.
  const auto calls = Calls();
  EXPECT_THAT(calls, UnorderedElementsAre("start-redsocks.sh p1 10.0.0.1 1080 socks5 u - 20003",
                                          "remove-device-proxy.sh AA:BB:CC:00:00:01",
                                          "add-device-proxy.sh AA:BB:CC:00:00:01 20003",
                                          "start-redsocks.sh p2 10.0.0.1 1080 socks5 u - 20000"));
  auto at = [&](const char* s) { return std::find(calls.begin(), calls.end(), s) - calls.begin(); };
  EXPECT_LT(at("start-redsocks.sh p1 10.0.0.1 1080 socks5 u - 20003"), at("remove-device-proxy.sh AA:BB:CC:00:00:01"));
  EXPECT_LT(at("remove-device-proxy.sh AA:BB:CC:00:00:01"), at("add-device-proxy.sh AA:BB:CC:00:00:01 20003"));
  EXPECT_EQ(systm.Running(), std::set<std::string>{"p1"});
  EXPECT_EQ(systm.Redirects(), (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:01", 20003}}));

  EXPECT_TRUE(auth.Validate("dyn-key", "sec").err.ok());
  auto [statics, dynamic] = auth.GetCredentials();
  ASSERT_EQ(dynamic.size(), 1u);
  EXPECT_EQ(dynamic[0].APIKey, "dyn-key");

  EXPECT_EQ(pool.Allocate().value.Slot, 2);  // 0, 1 and 3 are marked
  EXPECT_EQ(pool.Allocate().value.Slot, 4);
  EXPECT_FALSE(Exists(sm->PersistPath()));  // used once
  // The running copy holds the restored devices: a crash now still finds them.
  EXPECT_EQ(sm->Load().value.size(), 3u);

  DeviceManager noState(NewRealClock());
  EXPECT_EQ(Lifecycle(noState, &auth, &pool, systm, central, NewRealClock(), Printer()).Restore(bg).Message(),
            "state manager not configured");
}

// The suspension's stops and redirect removals run side by side: one after
// another, a few slow scripts would add up past the shutdown's budget.
TEST_F(RegistryTest, SuspensionStopsInstancesAndRedirectsSideBySide) {
  Add("AA:BB:CC:00:00:01", Lease("p1"));
  Add("AA:BB:CC:00:00:02", Lease("p2"));
  std::mutex m;
  std::condition_variable cv;
  int inFlight = 0;
  bool together = false;
  routerHook = [&](const Context&, const system::RouterAction&) -> std::optional<system::RouterStep> {
    std::unique_lock lock(m);
    ++inFlight;
    cv.notify_all();
    // Each step waits, for a while, until all four run at once.
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return together = together || inFlight == 4; });
    --inFlight;
    return std::nullopt;
  };
  life.SuspendAll(bg);
  EXPECT_TRUE(together);
  EXPECT_THAT(Calls(), UnorderedElementsAre("stop-redsocks.sh p1", "remove-device-proxy.sh AA:BB:CC:00:00:01",
                                            "stop-redsocks.sh p2", "remove-device-proxy.sh AA:BB:CC:00:00:02"));
}

TEST_F(RegistryTest, SuspendThenRestoreRoundTrip) {
  Add("AA:BB:CC:00:00:01", Lease("p1", 77), "dyn-key");
  Add("AA:BB:CC:00:00:02", nullptr);
  auto before = dm->SnapshotAll();
  bool persistedFirst = true;
  routerHook = [&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "stop-redsocks.sh") persistedFirst = persistedFirst && Exists(sm->PersistPath());
    return std::nullopt;
  };
  EXPECT_CALL(central, ReleaseProxy).Times(0);
  life.SuspendAll(bg);
  EXPECT_TRUE(persistedFirst);
  EXPECT_THAT(Calls(), UnorderedElementsAre("stop-redsocks.sh p1", "remove-device-proxy.sh AA:BB:CC:00:00:01",
                                            "remove-device-proxy.sh AA:BB:CC:00:00:02"));
  EXPECT_EQ(dm->GetActiveDevices().size(), 2u);  // records stay
  EXPECT_EQ(pool.Allocate().value.Slot, 2);      // slots stay taken

  ClearCalls();
  AuthManager auth2({});
  ResourcePool pool2(12301, 1, 50);
  auto sm2 = NewStateManager(sm->PersistPath());
  DeviceManager next(NewRealClock());
  next.SetStateManager(sm2.get());
  ASSERT_TRUE(Lifecycle(next, &auth2, &pool2, systm, central, NewRealClock(), Printer()).Restore(bg).ok());
  auto after = next.SnapshotAll();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].MAC, before[i].MAC);
    EXPECT_EQ(after[i].Slot, before[i].Slot);
    EXPECT_EQ(*after[i].Credential, *before[i].Credential);
    EXPECT_EQ(after[i].ProxyConfig != nullptr, before[i].ProxyConfig != nullptr);
    if (after[i].ProxyConfig) {
      EXPECT_EQ(*after[i].ProxyConfig, *before[i].ProxyConfig);
    }
  }
  EXPECT_THAT(Calls(),
              ElementsAre("start-redsocks.sh p1 10.0.0.1 1080 socks5 u - 12301",
                          "remove-device-proxy.sh AA:BB:CC:00:00:01", "add-device-proxy.sh AA:BB:CC:00:00:01 12301"));
}

TEST_F(RegistryTest, RestartAllRedSocksSelection) {
  auto a = Add("AA:BB:CC:00:00:01", Lease("pa"));
  auto busy = Add("AA:BB:CC:00:00:02", Lease("pb"));
  Add("AA:BB:CC:00:00:03", nullptr);
  Add("AA:BB:CC:00:00:04", Lease(""));
  auto d = Add("AA:BB:CC:00:00:05", Lease("pd"));
  auto busyClaim = dm->TryClaim(busy);
  ASSERT_TRUE(busyClaim);
  failStart.insert("pd");
  routerHook = [](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "flush-conntrack.sh") return system::RouterStep::Fail("no table");
    return std::nullopt;
  };
  const auto writesBefore = (dm->WaitFlushed(), sm->WriteCount());

  TakePrinted();
  EXPECT_EQ(life.RestartAll(bg, "stale socket threshold exceeded"), 1);
  EXPECT_EQ(TakePrinted(),
            "[RestartAllRedSocks] Restarting 2 redsocks instance(s), reason=stale socket threshold exceeded\n"
            "[RestartAllRedSocks] FlushConntrack(all) failed: no table\n"
            "[RestartAllRedSocks] StartRedSocks failed for MAC AA:BB:CC:00:00:05 proxy pd: failed to start redsocks "
            "scripts: boom. "
            "Clearing traffic to avoid black hole.\n");
  EXPECT_THAT(
      Calls(),
      ElementsAre("stop-redsocks.sh pa", "stop-redsocks.sh pd", "flush-conntrack.sh all",
                  "start-redsocks.sh pa 10.0.0.1 1080 socks5 u - 12301", "add-device-proxy.sh AA:BB:CC:00:00:01 12301",
                  "start-redsocks.sh pd 10.0.0.1 1080 socks5 u - 12305", "remove-device-proxy.sh AA:BB:CC:00:00:05"));
  EXPECT_FALSE(dm->Snapshot(a).Renewing);
  EXPECT_FALSE(dm->Snapshot(d).Renewing);
  EXPECT_TRUE(dm->Snapshot(busy).Renewing);  // not ours to clear
  dm->WaitFlushed();
  EXPECT_EQ(sm->WriteCount(), writesBefore);

  // Everything busy or leaseless: nothing happens.
  auto claimA = dm->TryClaim(a);
  auto claimD = dm->TryClaim(d);
  ASSERT_TRUE(claimA && claimD);
  ClearCalls();
  TakePrinted();
  EXPECT_EQ(life.RestartAll(bg, "upstream interface recovered"), 0);
  EXPECT_EQ(TakePrinted(), "");
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(RegistryTest, RedirectFailureStillCounts) {
  Add("AA:BB:CC:00:00:01", Lease("pa"));
  systm.FailOn("add-device-proxy.sh", system::RouterStep::Fail("nft"));
  TakePrinted();
  EXPECT_EQ(life.RestartAll(bg, "r"), 1);
  EXPECT_EQ(TakePrinted(),
            "[RestartAllRedSocks] Restarting 1 redsocks instance(s), reason=r\n"
            "[RestartAllRedSocks] RedirectTraffic failed for MAC AA:BB:CC:00:00:01 port 12301: nft\n");
}

TEST_F(RegistryTest, UnregisterWaitsForTheRecoveryThatOwnsTheDevice) {
  auto d = Add("AA:BB:CC:00:00:01", Lease("old"));
  auto claim = dm->TryClaim(d);
  ASSERT_TRUE(claim);
  std::thread unregister([&] { EXPECT_TRUE(life.Unregister(bg, core::MAC("AA:BB:CC:00:00:01")).ok()); });
  // The recovery switches the device to a new lease before it lets go; the
  // unregistration must tear down that one, not the lease it first saw.
  claim.SetLease(Lease("new"));
  claim.Release();
  unregister.join();
  EXPECT_THAT(Calls(), ElementsAre("remove-device-proxy.sh AA:BB:CC:00:00:01", "stop-redsocks.sh new",
                                   "release new as static-key"));

  // A caller cancelled before, or while waiting, changes nothing: the
  // shutdown cancels requests before it saves the devices, and a removal
  // after that would leave the saved file naming a released lease.
  auto e = Add("AA:BB:CC:00:00:02", Lease("held"));
  auto f = Add("AA:BB:CC:00:00:03", Lease("kept"));
  auto claimE = dm->TryClaim(e);
  ASSERT_TRUE(claimE);
  auto [ctx, cancel] = WithCancel(bg);
  auto [waiting, cancelWait] = WithCancel(bg);
  cancel();
  ClearCalls();
  EXPECT_EQ(life.Unregister(ctx, core::MAC("AA:BB:CC:00:00:03")).Message(), "context canceled");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelWait();
  });
  EXPECT_EQ(life.Unregister(waiting, core::MAC("AA:BB:CC:00:00:02")).Message(), "context canceled");
  later.join();
  EXPECT_EQ(dm->GetDevice(core::MAC("AA:BB:CC:00:00:02")), e);
  EXPECT_EQ(dm->GetDevice(core::MAC("AA:BB:CC:00:00:03")), f);
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(RegistryTest, ConcurrentHeartbeatsAndUnregistrationsEndInTheFile) {
  constexpr int kDevices = 16;
  for (int i = 0; i < kDevices; ++i) Add("AA:BB:CC:00:00:" + std::to_string(10 + i), Lease("p" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const MAC mac("aa:bb:cc:00:00:" + std::to_string(10 + (round * 4 + t) % kDevices));
        dm->UpdateHeartbeat(mac);  // may already be gone
        dm->asyncFlush();
        if (auto d = dm->GetDevice(mac)) {
          EXPECT_EQ(dm->Snapshot(d).MAC, mac);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kDevices; i += 2) life.Unregister(bg, MAC("AA:BB:CC:00:00:" + std::to_string(10 + i)));
  });
  for (auto& t : threads) t.join();

  DeviceMap registry;
  for (auto& d : dm->SnapshotAll()) registry[d.MAC.str()] = d;
  EXPECT_EQ(registry.size(), static_cast<std::size_t>(kDevices / 2));
  EXPECT_EQ(FlushedFile(), StateManager::Encode(registry));
}

}  // namespace

TEST_F(RegistryTest, RefreshesWaitForTheNextWriteOtherChangesDoNot) {
  // An hour's delay: a refresh is never written on its own during the test.
  auto writer =
      std::make_unique<StateWriter>(sm.get(), std::make_shared<ferrolane::testing::FakeClock>(), std::chrono::hours(1));
  const auto snapshot = [](std::initializer_list<std::pair<const char*, std::int64_t>> seen) {
    DeviceMap m;
    for (const auto& [mac, at] : seen) {
      m[mac].MAC = MAC(mac);
      m[mac].LastSeenAt = at;
    }
    return m;
  };
  // Until the n-th write has begun (counted at its start), then landed.
  const auto awaitWrites = [&](std::uint64_t n) {
    for (int i = 0; i < 5000 && sm->WriteCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writer->WaitFlushed();
    return sm->WriteCount();
  };
  const auto base = sm->WriteCount();

  writer->Submit(writer->Reserve(), snapshot({{"AA:BB:CC:00:00:01", 1}}));
  EXPECT_EQ(awaitWrites(base + 1), base + 1);
  for (std::int64_t t = 2; t < 20; ++t) writer->Submit(writer->Reserve(), snapshot({{"AA:BB:CC:00:00:01", t}}), true);
  EXPECT_EQ(sm->WriteCount(), base + 1);

  // A new device goes out at once, with the refreshes before it.
  writer->Submit(writer->Reserve(), snapshot({{"AA:BB:CC:00:00:01", 20}, {"AA:BB:CC:00:00:02", 20}}));
  EXPECT_EQ(awaitWrites(base + 2), base + 2);
  EXPECT_NE(ReadFile(sm->TmpPath()).find("AA:BB:CC:00:00:02"), std::string::npos);

  // A change overtaken by a newer refresh still makes that refresh urgent.
  const auto older = writer->Reserve();
  writer->Submit(writer->Reserve(), snapshot({{"AA:BB:CC:00:00:02", 21}}), true);
  writer->Submit(older, snapshot({{"AA:BB:CC:00:00:02", 20}}));
  EXPECT_EQ(awaitWrites(base + 3), base + 3);
  EXPECT_EQ(ReadFile(sm->TmpPath()).find("AA:BB:CC:00:00:01"), std::string::npos);

  // Waiting for the file, and stopping, write a delayed refresh at once.
  writer->Submit(writer->Reserve(), snapshot({{"AA:BB:CC:00:00:02", 22}}), true);
  EXPECT_EQ(sm->WriteCount(), base + 3);
  writer->WaitFlushed();
  EXPECT_EQ(sm->WriteCount(), base + 4);
  writer->Submit(writer->Reserve(), snapshot({{"AA:BB:CC:00:00:02", 23}}), true);
  writer.reset();
  EXPECT_EQ(sm->WriteCount(), base + 5);
  EXPECT_NE(ReadFile(sm->TmpPath()).find("23"), std::string::npos);
}

// The delay of a refresh is the writer's clock's: it goes out on its own once
// that clock has passed the delay since the previous write, not before.
TEST_F(RegistryTest, ARefreshGoesOutOnceTheClockPassesTheDelay) {
  auto clock = std::make_shared<ferrolane::testing::FakeClock>();
  StateWriter writer(sm.get(), clock, std::chrono::seconds(10));
  DeviceMap seen;
  seen["AA:01"].MAC = MAC("AA:01");
  const auto base = sm->WriteCount();
  writer.Submit(writer.Reserve(), seen);
  const auto awaitWrites = [&](std::uint64_t n) {
    for (int i = 0; i < 5000 && sm->WriteCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sm->WriteCount();
  };
  ASSERT_EQ(awaitWrites(base + 1), base + 1);

  seen["AA:01"].LastSeenAt = 42;
  writer.Submit(writer.Reserve(), seen, true);
  clock->AwaitBlocked();  // the writer waits out the delay
  clock->Advance(std::chrono::seconds(9));
  EXPECT_EQ(sm->WriteCount(), base + 1);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(awaitWrites(base + 2), base + 2);
  writer.WaitFlushed();
  EXPECT_NE(ReadFile(sm->TmpPath()).find("42"), std::string::npos);
}

// A caller that gives up halfway (a client hanging up, a shutdown cancelling
// the requests in progress) must not cut short the giving back of what the
// registry no longer names: a lease and an instance left then leak for good.
TEST_F(RegistryTest, GiveBackOutlivesAGivingUpCaller) {
  auto [ctx, cancel] = WithCancel(bg);
  auto note = [this](const Context& c, const std::string& what) {
    std::lock_guard lock(callsMu);
    calls.push_back(what + (c.Done() ? " (cut short)" : ""));
  };
  std::vector<std::string> cutShort;  // router actions that got an ended context
  routerHook = [&](const Context& c, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "remove-device-proxy.sh") cancel();  // the caller gives up during the first step
    if (c.Done()) cutShort.push_back(a.Line());
    return std::nullopt;
  };
  ON_CALL(central, ReleaseProxy(_, _, _))
      .WillByDefault([&](const Context& c, const core::AgentCredential&, const std::string& id) {
        note(c, "release " + id);
        return Error();
      });

  Add("AA:BB:CC:00:00:01", Lease("p1"));
  ASSERT_TRUE(life.Unregister(ctx, core::MAC("AA:BB:CC:00:00:01")).ok());
  EXPECT_THAT(Calls(), ElementsAre("remove-device-proxy.sh AA:BB:CC:00:00:01", "stop-redsocks.sh p1", "release p1"));
  EXPECT_THAT(cutShort, IsEmpty());

  // A registration whose redirect fails as its caller gives up is undone whole.
  ClearCalls();
  auto [ctx2, cancel2] = WithCancel(bg);
  ON_CALL(central, AcquireProxy(_, _, _, _, _)).WillByDefault([](auto&&...) {
    return Result<std::shared_ptr<core::ProxyConfig>>{Lease("p2"), {}};
  });
  routerHook = [&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script != "add-device-proxy.sh") return std::nullopt;
    cancel2();
    return system::RouterStep{Error::New("context canceled", ErrorKind::kCanceled)};
  };
  core::Applicant a;
  a.credential = *Cred("static-key");
  a.mac = MAC("AA:BB:CC:00:00:02");
  EXPECT_FALSE(life.Register(ctx2, a).ok());
  EXPECT_THAT(Calls(), ElementsAre("start-redsocks.sh p2 10.0.0.1 1080 socks5 u - 12301",
                                   "add-device-proxy.sh AA:BB:CC:00:00:02 12301",
                                   "remove-device-proxy.sh AA:BB:CC:00:00:02", "stop-redsocks.sh p2", "release p2"));
  EXPECT_TRUE(systm.Running().empty());
  EXPECT_TRUE(systm.Redirects().empty());
  EXPECT_EQ(pool.Allocate().value.Slot, 0);  // both slots back
  EXPECT_EQ(pool.Allocate().value.Slot, 1);
}

namespace {

// A step of an operation held until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, open = false;
  void Hold() {
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Runs op on a thread of its own until it reaches the gate, starts the
  // suspension, gives it the chance to overtake op if it could, then opens.
  void SuspendDuring(core::Lifecycle& life, const std::function<void()>& op) {
    std::thread opThread(op);
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return held; });
    }
    std::thread suspend([&] { life.SuspendAll(Context::Background()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
    opThread.join();
    suspend.join();
  }
};

}  // namespace

// The shutdown saves and suspends only once the unregistrations in flight
// have given back what they took out of the registry.
TEST_F(RegistryTest, SuspendWaitsForGiveBacksInFlight) {
  Add("AA:BB:CC:00:00:01", Lease("p1"));
  Add("AA:BB:CC:00:00:02", Lease("p2"));
  Gate gate;
  routerHook = [&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.Line() == "stop-redsocks.sh p1") gate.Hold();
    return std::nullopt;
  };
  gate.SuspendDuring(life, [&] { (void)life.Unregister(bg, core::MAC("AA:BB:CC:00:00:01")); });
  auto [unregistration, suspension] = CallsSplitAt(3);
  EXPECT_THAT(unregistration,
              ElementsAre("remove-device-proxy.sh AA:BB:CC:00:00:01", "stop-redsocks.sh p1", "release p1 as static-key"));
  EXPECT_THAT(suspension, UnorderedElementsAre("stop-redsocks.sh p2", "remove-device-proxy.sh AA:BB:CC:00:00:02"));
}

// A registration the shutdown cancels mid-way is undone by its own thread;
// the suspension that follows must wait for that undo, or the process ends
// holding a lease that nothing will release.
TEST_F(RegistryTest, SuspendWaitsForTheUndoOfARegistrationInFlight) {
  Add("AA:BB:CC:00:00:02", Lease("p2"));
  Gate gate;
  ON_CALL(central, AcquireProxy(_, _, _, _, _)).WillByDefault([](auto&&...) {
    return Result<std::shared_ptr<core::ProxyConfig>>{Lease("p3"), {}};
  });
  routerHook = [&](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script != "start-redsocks.sh") return std::nullopt;
    gate.Hold();
    return system::RouterStep{Error::New("context canceled", ErrorKind::kCanceled)};
  };
  core::Applicant a;
  a.credential = *Cred("static-key");
  a.mac = MAC("AA:BB:CC:00:00:03");
  gate.SuspendDuring(life, [&] { EXPECT_FALSE(life.Register(bg, a).ok()); });
  auto [registration, suspension] = CallsSplitAt(3);
  EXPECT_THAT(registration, ElementsAre("start-redsocks.sh p3 10.0.0.1 1080 socks5 u - 12302", "stop-redsocks.sh p3",
                                        "release p3 as static-key"));
  EXPECT_THAT(suspension, UnorderedElementsAre("stop-redsocks.sh p2", "remove-device-proxy.sh AA:BB:CC:00:00:02"));
}

namespace {

// The real client sends nothing once its context has ended; here the call is
// held at the gate first, so that a suspension can try to overtake it.
template <typename Central>
void ReleaseOnlyWhileLive(Central& central, Gate& gate, const std::function<void(std::string)>& rec) {
  ON_CALL(central, ReleaseProxy(_, _, _))
      .WillByDefault([&gate, rec](const Context& ctx, const core::AgentCredential& c, const std::string& id) {
        gate.Hold();
        if (ctx.Done()) return Error::New("context canceled", ErrorKind::kCanceled);
        rec("release " + id + " as " + c.APIKey);
        return Error();
      });
}

}  // namespace

// A device taken off a failed endpoint gives its lease back even when the
// loop stops in the middle (the repair context ends), and the suspension
// waits for that give-back before it saves and stops.
TEST_F(RegistryTest, MigrationCutShortStillGivesTheLeaseBack) {
  auto d = Add("AA:BB:CC:00:00:01", Lease("p1"));
  Add("AA:BB:CC:00:00:02", Lease("p2"));
  auto [repair, stop] = WithCancel(bg);
  Gate gate;
  ReleaseOnlyWhileLive(central, gate, [this](std::string s) {
    std::lock_guard lock(callsMu);
    calls.push_back(std::move(s));
  });
  routerHook = [&, stop = stop](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script == "stop-redsocks.sh") stop();  // the loop stops while the instance is being stopped
    return std::nullopt;
  };
  gate.SuspendDuring(life, [&] { EXPECT_TRUE(life.MigrateDevice(repair, d, /*isTested=*/false)); });
  auto [migration, suspension] = CallsSplitAt(3);
  EXPECT_THAT(migration, ElementsAre("stop-redsocks.sh p1", "release p1 as static-key",
                                     "remove-device-proxy.sh AA:BB:CC:00:00:01"));
  EXPECT_THAT(suspension, UnorderedElementsAre("remove-device-proxy.sh AA:BB:CC:00:00:01", "stop-redsocks.sh p2",
                                               "remove-device-proxy.sh AA:BB:CC:00:00:02"));
  EXPECT_EQ(dm->Snapshot(d).ProxyConfig, nullptr);
}

// A rescue that finds the device gone once its lease is granted gives that
// lease back, whether or not the loop has stopped meanwhile, and the
// suspension waits for it.
TEST_F(RegistryTest, RescueOfADeviceGoneMeanwhileGivesTheLeaseBack) {
  auto d = Add("AA:BB:CC:00:00:01", nullptr);
  auto [repair, stop] = WithCancel(bg);
  Gate gate;
  ReleaseOnlyWhileLive(central, gate, [this](std::string s) {
    std::lock_guard lock(callsMu);
    calls.push_back(std::move(s));
  });
  ON_CALL(central, AcquireProxy(_, _, _, _, _)).WillByDefault([&, stop = stop](auto&&...) {
    // Meanwhile the MAC was registered afresh, and the loop stops.
    dm->AddDevice(core::MAC("AA:BB:CC:00:00:01"), Cred("static-key"), nullptr, {7, 12308, 8});
    stop();
    return Result<std::shared_ptr<core::ProxyConfig>>{Lease("n1"), {}};
  });
  gate.SuspendDuring(life, [&] { life.RescueStrandedDevice(repair, d); });
  EXPECT_THAT(Calls(), ElementsAre("release n1 as static-key", "remove-device-proxy.sh AA:BB:CC:00:00:01"));
  EXPECT_EQ(dm->Snapshot(dm->GetDevice(core::MAC("AA:BB:CC:00:00:01"))).ProxyConfig, nullptr);
}

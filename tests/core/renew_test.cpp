/*
 * Runs Lifecycle::Renew against the fixture's dry-run router and mocked control centre, and checks
 * what a renewal leaves behind. Its evidence comes from four places: the recorded router and
 * release calls, the printed lines, a snapshot of the device, and the state manager's writes. The
 * table test walks the path from RenewProxy through the AcquireProxy fallback to the switch, and
 * back to the old proxy if that switch fails. The other two tests cover devices that a renewal
 * must leave untouched and the new expiry reaching the state file.
 */
#include "core/registry_fixture.h"

using namespace ferrolane;
using namespace ferrolane::core;
using ferrolane::testing::RegistryTest;
using ::testing::_;
using ::testing::IsEmpty;
using ::testing::Return;

namespace {

using LeaseResult = Result<std::shared_ptr<ProxyConfig>>;

TEST_F(RegistryTest, RenewProxyFromSweepOutcomes) {
  const std::string P = "[renewProxyFromSweep] ";
  // kFails returns an error, kNone returns neither an error nor a lease, and kFresh returns lease
  // "new" expiring at 300. kNotCalled asserts that AcquireProxy isn't reached.
  enum Fallback { kNotCalled, kFails, kNone, kFresh };
  struct Case {
    const char* name;
    // Only a positive time replaces the expiry: 200 turns 100 into 200, while 0 and -5 leave it at
    // 100.
    std::int64_t renewed;
    const char* renewErr;  // empty: the renewal succeeds with renewed
    Fallback fallback;
    bool updateFails, restartFails;
    std::string wantLease;  // empty: none
    std::int64_t wantExpire;
    std::vector<std::string> wantCalls;
    // True where the device's lease changes or is lost, false where it ends with the lease it
    // began with.
    bool wantFlush;
    std::vector<std::string> wantLines;  // after the prefix, MAC written as %s
  };
  const std::string renewFailed = "RenewProxy failed for MAC %s: gone. Triggering fallback.";
  const std::string updateFailed =
      "UpdateRedSocks failed for MAC %s: failed to update redsocks: update broke. Releasing leaked allocation new. "
      "Attempting to restart "
      "old proxy.";
  // Call order matters in these rows: when the update fails, "new" is released before "old" is
  // started again, and the device is removed from the router only if that start fails too.
  const std::vector<Case> cases = {
      {"renewed",
       200,
       "",
       kNotCalled,
       false,
       false,
       "old",
       200,
       {},
       true,
       {"Renewed TTL for MAC %s. ProxyID: old, new ExpireAt: 200"}},
      {"no time given", 0, "", kNotCalled, false, false, "old", 100, {}, false, {}},
      {"negative time", -5, "", kNotCalled, false, false, "old", 100, {}, false, {}},
      {"both fail",
       0,
       "gone",
       kFails,
       false,
       false,
       "old",
       100,
       {},
       false,
       {renewFailed,
        "Both RenewProxy and AcquireProxy failed for MAC %s: empty pool. Keeping current proxy, will retry "
        "next cycle."}},
      {"fallback gives none",
       0,
       "gone",
       kNone,
       false,
       false,
       "old",
       100,
       {},
       false,
       {renewFailed, "Fallback AcquireProxy returned no proxy for MAC %s. Keeping current proxy."}},
      {"switched",
       0,
       "gone",
       kFresh,
       false,
       false,
       "new",
       300,
       {"update-device-proxy.sh old new 10.0.0.1 1080 socks5 u - 12301", "release old as static-key"},
       true,
       {renewFailed, "Successfully replaced dead proxy for MAC %s. New ProxyID: new"}},
      {"switch fails, old restarts",
       0,
       "gone",
       kFresh,
       true,
       false,
       "old",
       100,
       {"update-device-proxy.sh old new 10.0.0.1 1080 socks5 u - 12301", "release new as static-key",
        "start-redsocks.sh old 10.0.0.1 1080 socks5 u - 12301"},
       false,
       {renewFailed, updateFailed}},
      // The device is left without a lease, and the file says so.
      {"switch and restart fail",
       0,
       "gone",
       kFresh,
       true,
       true,
       "",
       0,
       {"update-device-proxy.sh old new 10.0.0.1 1080 socks5 u - 12301", "release new as static-key",
        "start-redsocks.sh old 10.0.0.1 1080 socks5 u - 12301", "remove-device-proxy.sh %s"},
       true,
       {renewFailed, updateFailed}},
  };
  // The MAC ends in a fixed 0 plus this number, so it keeps its two-digit last byte for at most
  // ten cases.
  int n = 0;
  for (const auto& c : cases) {
    // One device per case, each alone in the pool's slot 0.
    const std::string mac = "AA:BB:CC:00:00:0" + std::to_string(n++);
    // Replaces only the first %s, so an expected line can name the MAC once.
    auto fill = [&mac](std::string s) {
      if (auto at = s.find("%s"); at != std::string::npos) s.replace(at, 2, mac);
      return s;
    };
    auto device = Add(mac, Lease("old", 100));
    failUpdate = c.updateFails;
    failStart.clear();
    if (c.restartFails) failStart.insert("old");
    Result<std::int64_t> renew{c.renewed, {}};
    if (*c.renewErr != 0) renew.err = Error::New(c.renewErr);
    EXPECT_CALL(central, RenewProxy(_, _, "old", "")).WillOnce(Return(renew));
    // Left untouched for kNone: a null lease without an error.
    LeaseResult acquired;
    if (c.fallback == kFails) acquired.err = Error::New("empty pool");
    if (c.fallback == kFresh) acquired.value = Lease("new", 300);
    if (c.fallback == kNotCalled) {
      EXPECT_CALL(central, AcquireProxy).Times(0);
    } else {
      EXPECT_CALL(central, AcquireProxy(_, _, mac, "", "")).WillOnce(Return(acquired));
    }
    // A write still pending from adding the device would otherwise be counted as the renewal's.
    dm->WaitFlushed();
    const auto writesBefore = sm->WriteCount();
    ClearCalls();

    TakePrinted();
    life.Renew(Context::Background(), device);
    std::string out = TakePrinted();

    std::string wantOut;
    for (const auto& l : c.wantLines) wantOut += P + fill(l) + "\n";
    EXPECT_EQ(out, wantOut) << c.name;
    std::vector<std::string> wantCalls;
    for (const auto& s : c.wantCalls) wantCalls.push_back(fill(s));
    EXPECT_EQ(Calls(), wantCalls) << c.name;
    ActiveDevice after = dm->Snapshot(device);
    // Whatever the outcome, the claim must be given up, or later renewals would skip the device as
    // busy.
    EXPECT_FALSE(after.Renewing) << c.name;
    if (c.wantLease.empty()) {
      EXPECT_EQ(after.ProxyConfig, nullptr) << c.name;
    } else {
      // Stops the test here on null, since the next checks dereference the lease.
      ASSERT_NE(after.ProxyConfig, nullptr) << c.name;
      EXPECT_EQ(after.ProxyConfig->ProxyID, c.wantLease) << c.name;
      EXPECT_EQ(after.ProxyConfig->ExpireAt, c.wantExpire) << c.name;
    }
    dm->WaitFlushed();
    // Compares whether anything was written, not how many writes it took.
    EXPECT_EQ(sm->WriteCount() > writesBefore, c.wantFlush) << c.name;
    ::testing::Mock::VerifyAndClearExpectations(&central);

    // Gives slot 0 back so that the next case gets port 12301 again, as the expected script lines
    // require.
    ASSERT_TRUE(life.Unregister(Context::Background(), MAC(mac)).ok());
  }
}

// Busy, leaseless, or unregistered since the sweep listed it: a renewal
// there would lease a proxy for a device nobody names any more.
TEST_F(RegistryTest, RenewLeavesBusyLeaselessOrGoneDevicesAlone) {
  auto busy = Add("AA:BB:CC:00:00:01", Lease("p1", 100));
  auto bare = Add("AA:BB:CC:00:00:02", nullptr);
  // The pointer outlives the unregistration, as it would for a sweep that listed the device
  // earlier.
  auto gone = Add("AA:BB:CC:00:00:03", Lease("p3", 100));
  ASSERT_TRUE(life.Unregister(Context::Background(), core::MAC("AA:BB:CC:00:00:03")).ok());
  ClearCalls();
  // Claimed before Renew runs, so the renewal finds the device already owned.
  auto held = dm->TryClaim(busy);
  ASSERT_TRUE(held);
  EXPECT_CALL(central, RenewProxy).Times(0);
  EXPECT_CALL(central, AcquireProxy).Times(0);
  TakePrinted();
  life.Renew(Context::Background(), busy);
  life.Renew(Context::Background(), bare);
  life.Renew(Context::Background(), gone);
  EXPECT_EQ(TakePrinted(), "");
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_TRUE(dm->Snapshot(busy).Renewing);  // still the other owner's
  EXPECT_FALSE(dm->Snapshot(bare).Renewing);
}

TEST_F(RegistryTest, RenewedExpiryReachesTheStateFile) {
  auto d = Add("AA:BB:CC:00:00:01", Lease("p1", 100));
  // 4242 differs from the starting 100, so finding it in the file shows that the renewed value was
  // written.
  EXPECT_CALL(central, RenewProxy).WillOnce(Return(Result<std::int64_t>{4242, {}}));
  TakePrinted();
  life.Renew(Context::Background(), d);
  TakePrinted();
  // FlushedFile waits for scheduled writes before reading. The search text includes the space
  // after the colon, so it depends on the file's JSON layout.
  EXPECT_NE(FlushedFile().find("\"expire_at\": 4242"), std::string::npos);
}

}  // namespace

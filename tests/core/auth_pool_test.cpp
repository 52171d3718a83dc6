/*
 * Checks how agents are authenticated and how devices get their slot, port and mark. The
 * AuthManager tests set up static and dynamic credentials under overlapping keys and observe
 * through Validate which one decides. The ResourcePool tests take slots until none are left, then
 * check how SizeResourcePool turns a configuration, or none, into a pool. The pool steps build on
 * each other: each expected slot depends on the calls before it.
 */
#include <gtest/gtest.h>

#include "core/auth_manager.h"
#include "core/resource_pool.h"

using namespace ferrolane;
using namespace ferrolane::core;

namespace {

TEST(AuthManager, ValidateOrderAndTexts) {
  auto auth = NewAuthManager({{"k1", "A", "a1", "n1"}, {"k1", "X", "a1b", ""}, {"k2", "B", "a2", ""}});
  // Stored under a key that the static list also holds, so that the cases can show which side is
  // consulted.
  auth->AddDynamicCredential("k1", "B2", "d1", "");
  auth->AddDynamicCredential("k3", "C", "d3", "dn3");
  const std::string badSecret = "invalid api_secret";
  const std::string badKey = "invalid api_key: device not registered in config";
  struct Case {
    std::string key, secret, wantErr, wantAgent;
  } cases[] = {
      {"k1", "A", "", "a1"},           // first static entry wins
      {"k1", "X", badSecret, ""},      // a later duplicate key is never looked at
      {"k1", "B2", badSecret, ""},     // the static entry hides the dynamic one
      {"k3", "C", "", "d3"},           // dynamic only
      {"k3", "c", badSecret, ""},      // exact bytes
      {"zz", "A", badKey, ""},
      {"K2", "B", badKey, ""},         // no case folding
      {" k2", "B", badKey, ""},        // no trimming
      {"", "", badKey, ""},
  };
  for (const auto& c : cases) {
    auto [cred, err] = auth->Validate(c.key, c.secret);
    EXPECT_EQ(err.Message(), c.wantErr) << c.key << "/" << c.secret;
    // A failed validation must also return a credential without an agent ID, not the entry whose
    // secret did not match.
    EXPECT_EQ(cred.AgentID, c.wantAgent) << c.key << "/" << c.secret;
  }
  auto [cred, err] = auth->Validate("k3", "C");
  EXPECT_EQ(cred, (AgentCredential{"k3", "C", "d3", "dn3"}));
}

TEST(AuthManager, DynamicReplaceUpdateAndCopies) {
  auto auth = NewAuthManager({{"s1", "S", "as", ""}, {"s2", "T", "at", ""}});
  auto [fresh, freshDyn] = auth->GetCredentials();
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[1].APIKey, "s2");
  EXPECT_TRUE(freshDyn.empty());

  auth->AddDynamicCredential("d", "old", "x", "");
  auth->AddDynamicCredential("d", "new", "y", "");
  EXPECT_EQ(auth->Validate("d", "old").err.Message(), "invalid api_secret");
  EXPECT_EQ(auth->Validate("d", "new").value.AgentID, "y");

  auto held = auth->Validate("s2", "T").value;
  // Replaces the static list as a whole: s2 disappears, s1 gets a new secret, and d now exists on
  // both sides.
  auth->UpdateAgentCredentials({{"s1", "S2", "as", ""}, {"d", "static", "z", ""}});
  EXPECT_EQ(auth->Validate("s2", "T").err.Message(), "invalid api_key: device not registered in config");
  EXPECT_EQ(auth->Validate("s1", "S").err.Message(), "invalid api_secret");
  EXPECT_TRUE(auth->Validate("d", "static").err.ok());  // the static entry now decides
  // The credential obtained before the update keeps its values although s2 is no longer in the
  // list.
  EXPECT_EQ(held, (AgentCredential{"s2", "T", "at", ""}));

  auto [statics, dynamic] = auth->GetCredentials();
  ASSERT_EQ(dynamic.size(), 1u);
  // The dynamic entry survives the update even while a static one hides it, and only the second of
  // the two additions is kept.
  EXPECT_EQ(dynamic[0], (AgentCredential{"d", "new", "y", ""}));
  auth->UpdateAgentCredentials({});
  EXPECT_EQ(statics.size(), 2u);  // copies do not follow the authority
  EXPECT_TRUE(auth->GetCredentials().first.empty());
}

TEST(ResourcePool, AllocateReleaseMark) {
  ResourcePool pool(12301, 1, 50);
  // Slots are handed out lowest first, and port and mark are the slot added to their start: slot 2
  // gives 12303 and 3.
  for (std::int64_t n = 0; n < 3; ++n) {
    auto [a, err] = pool.Allocate();
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(a.Slot, n);
    EXPECT_EQ(a.RedsocksPort, 12301 + n);
    EXPECT_EQ(a.MarkID, 1 + n);
  }
  pool.Release(1);
  pool.Release(7);  // never handed out: nothing changes
  // Slot 1 is free again and lower than the untouched slot 3, so it goes out first, with the same
  // port and mark as before.
  auto again = pool.Allocate().value;
  EXPECT_EQ(again.Slot, 1);
  EXPECT_EQ(again.RedsocksPort, 12302);
  EXPECT_EQ(again.MarkID, 2);

  // Valid slots are 0 to 49, so 50 is the first one beyond the end. Neither this call nor the next
  // may use up capacity.
  pool.MarkUsed(50);  // out of range
  pool.MarkUsed(-1);
  pool.MarkUsed(3);
  EXPECT_EQ(pool.Allocate().value.Slot, 4);
  // With 0 to 4 taken, these 45 calls fill the pool exactly; a slot lost to the calls above would
  // make one of them fail.
  for (int i = 5; i < 50; ++i) EXPECT_TRUE(pool.Allocate().err.ok()) << i;
  EXPECT_EQ(pool.Allocate().err.Message(), "resource pool exhausted: all 50 slots in use");

  ResourcePool two(1, 1, 2);
  two.Allocate();
  two.Allocate();
  auto [none, err] = two.Allocate();
  EXPECT_EQ(err.Message(), "resource pool exhausted: all 2 slots in use");
}

// A maximum of zero or less discards the configured starts too and gives the full defaults. With a
// positive maximum, a start of 0 is replaced on its own, and negative starts are kept as they are.
TEST(ResourcePool, Sizing) {
  auto cfg = [](std::int64_t port, std::int64_t mark, std::int64_t max) {
    GatewayConfig c;
    c.Network.RedsocksPortStart = port;
    c.Network.MarkIDStart = mark;
    c.Network.MaxDevices = max;
    return c;
  };
  struct Case {
    const char* name;
    std::optional<GatewayConfig> config;
    std::int64_t port, mark, max;
    bool defaults;
  } cases[] = {
      {"not loaded", std::nullopt, 12301, 1, 50, true},
      {"max 0 ignores starts", cfg(20000, 5, 0), 12301, 1, 50, true},
      {"max negative", cfg(20000, 5, -3), 12301, 1, 50, true},
      {"mark 0 defaults", cfg(20000, 0, 10), 20000, 1, 10, false},
      {"port 0 defaults", cfg(0, 9, 4), 12301, 9, 4, false},
      {"negative kept", cfg(-5, -2, 3), -5, -2, 3, false},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a configuration that has not been loaded.
    PoolSizing s = SizeResourcePool(c.config ? &*c.config : nullptr);
    ASSERT_NE(s.pool, nullptr) << c.name;
    EXPECT_EQ(s.pool->PortStart(), c.port) << c.name;
    EXPECT_EQ(s.pool->MarkStart(), c.mark) << c.name;
    EXPECT_EQ(s.pool->MaxSlots(), c.max) << c.name;
    EXPECT_EQ(s.maxDevices, c.max) << c.name;
    EXPECT_EQ(s.withDefaults, c.defaults) << c.name;
    EXPECT_EQ(s.message, c.defaults ? "ResourcePool initialized with defaults" : "ResourcePool initialized")
        << c.name;
  }
  GatewayConfig ten = cfg(20000, 0, 10);
  auto pool = SizeResourcePool(&ten).pool;
  for (int i = 0; i < 10; ++i) {
    auto a = pool->Allocate().value;
    // The last round, i = 9, expects port 20009 and mark 10, since the mark start of 0 became 1.
    EXPECT_EQ(a.RedsocksPort, 20000 + i);
    EXPECT_EQ(a.MarkID, 1 + i);
  }
}

}  // namespace

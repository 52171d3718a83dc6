#include "relay/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ferrolane::relay::IcmpBucket;
using ferrolane::relay::LogThrottle;

TEST(LogThrottle, OneLineOfAKindEveryTenSecondsAndTheNextCountsThoseLeftOut) {
  // A kind is its text: the same reason from another place is the same kind.
  std::string sameText = "refused";
  struct Step {
    const char* kind;
    std::int64_t at;
    bool allowed;
    std::uint32_t left;  // when allowed
  } steps[] = {
      {"refused", 1'000, true, 0},
      {"refused", 1'001, false, 0},
      {sameText.c_str(), 5'000, false, 0},
      {"timed out", 5'000, true, 0},  // kinds are counted apart
      {"refused", 10'999, false, 0},
      {"refused", 11'000, true, 3},
      {"refused", 11'500, false, 0},
      {"timed out", 100'000, true, 0},  // nothing left out in between
      {"refused", 100'000, true, 1},
  };
  LogThrottle t;
  for (const Step& s : steps) {
    std::uint32_t left = 99;
    bool allowed = t.Allow(s.kind, s.at, left);
    EXPECT_EQ(allowed, s.allowed) << s.kind << " at " << s.at;
    if (allowed) {
      EXPECT_EQ(left, s.left) << s.kind << " at " << s.at;
    }
  }
}

TEST(LogThrottle, ABurstThatEndsIsCountedOnceItsTenSecondsAreOver) {
  LogThrottle t;
  std::uint32_t left = 0;
  ASSERT_TRUE(t.Allow("a", 0, left));
  ASSERT_TRUE(t.Allow("b", 0, left));
  ASSERT_TRUE(t.Allow("quiet", 0, left));
  for (int i = 0; i < 200; ++i) t.Allow("a", i, left);
  t.Allow("b", 2'000, left);
  EXPECT_EQ(t.Due(9'999, left), nullptr);
  const char* kind = t.Due(10'000, left);
  ASSERT_NE(kind, nullptr);
  EXPECT_STREQ(kind, "a");
  EXPECT_EQ(left, 200u);
  kind = t.Due(10'000, left);
  ASSERT_NE(kind, nullptr);
  EXPECT_STREQ(kind, "b");
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(t.Due(50'000, left), nullptr);  // each count is given once
  // The count line counts as the kind's line: the next waits its turn.
  EXPECT_FALSE(t.Allow("a", 15'000, left));
  EXPECT_TRUE(t.Allow("a", 20'000, left));
  EXPECT_EQ(left, 1u);
}

TEST(LogThrottle, MoreKindsThanSlotsAreStillThrottled) {
  LogThrottle t;
  std::vector<std::string> kinds;
  for (int i = 0; i < 100; ++i) kinds.push_back("reason " + std::to_string(i));
  int written = 0;
  std::uint32_t left = 0;
  for (int round = 0; round < 10; ++round) {
    for (const std::string& k : kinds) written += t.Allow(k.c_str(), round, left) ? 1 : 0;
  }
  EXPECT_LE(written, 100);
  EXPECT_GE(written, 1);
}

TEST(IcmpBucket, ABurstThenOneEveryIntervalAndIdleTimeRefillsOnlyToTheBurst) {
  constexpr int kBurst = IcmpBucket::kBurst;
  constexpr std::int64_t kEvery = IcmpBucket::kEveryMs;
  auto taken = [](IcmpBucket& b, std::int64_t at, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += b.Take(at) ? 1 : 0;
    return n;
  };
  IcmpBucket b;
  struct Step {
    std::int64_t at;
    int tries, taken;
  } steps[] = {
      {1'000, kBurst * 4, kBurst},                     // a flood gets the burst
      {1'000 + kEvery - 1, 10, 0},                     // nothing grows before its interval
      {1'000 + kEvery, 10, 1},
      {1'000 + kEvery * 4 + kEvery / 2, 10, 3},        // whole intervals only; the half is kept
      {1'000 + kEvery * 5, 10, 1},
      {1'000'000, kBurst * 4, kBurst},                 // a long quiet: the burst again, no more
      {1'000'000 + kEvery * 10, kBurst, 10},
  };
  for (const Step& s : steps) EXPECT_EQ(taken(b, s.at, s.tries), s.taken) << "at " << s.at;
}

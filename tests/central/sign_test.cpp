/*
 * Checks signRequest against fixed outputs and newNonce against the UUID shape in forms.h, with no
 * server involved. newNonce takes its byte source as an argument, so the tests can feed it chosen
 * bytes or a source that fails.
 */
#include <set>

#include <gtest/gtest.h>

#include "central/forms.h"
#include "infra/centralapi/client.h"

namespace ferrolane::centralapi {
namespace {

TEST(SignRequest, KnownVectors) {
  // Expected values computed outside this code base (openssl dgst -hmac).
  struct Case {
    const char* name;
    std::string body;
    std::int64_t ts;
    std::string secret;
    const char* want;
  } cases[] = {
      {"17-byte body, 13-digit time: 31-byte message", R"({"proxy_id":"p1"})", 1700000000000, "s3cr3t",
       "U26Cyn0A1kCp+LR6vIkhunqdXaoWj1Cv1UAn/TJ1Wr0="},
      {"empty body object, empty secret", "{}", 1, "", "yHDA1Eh0wfs12fZ/V/K2TKVCro8fSmlS5+gJDHKOjGp="},
      {"UTF-8 body and secret, largest time", "{\"a\":\"\xe4\xb8\xad\"}", 9223372036854775807,
       "\xe5\xaf\x86\xe9\x92\xa5", "ZJmzJIqkhERKDwWdMRpH/Lw6Diglq7s2heGNJpEELBI="},
      {"secret longer than the hash block", "{}", 1700000000000, std::string(100, 'k'),
       "KPOA+N+X2gs48KBYJiL9UwFFRvYdNIPCCpXDwQNsVx4="},
  };
  for (const auto& c : cases) {
    std::string got = signRequest(c.body, c.ts, c.secret);
    EXPECT_EQ(got, c.want) << c.name;
    // A 32-byte digest in Base64 takes 11 groups of 4 characters, which makes 44 with one padding
    // sign.
    EXPECT_EQ(got.size(), 44u) << c.name;
  }
}

TEST(NewNonce, VersionFourFormAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string n = newNonce(nullptr);
    ASSERT_TRUE(testing::IsV4UUID(n)) << n;
    seen.insert(n);
  }
  // The set drops repeats, so a size of 1000 means no two nonces were equal.
  EXPECT_EQ(seen.size(), 1000u);

  // All-ones input still comes out with the version and variant bits set.
  std::string ones = newNonce([](unsigned char* b, std::size_t n) {
    std::fill(b, b + n, 0xff);
    return true;
  });
  // The seventh byte goes from ff to 4f and the ninth from ff to bf; the other bytes pass through
  // unchanged.
  EXPECT_EQ(ones, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // A source that reports failure gives an empty string, not a nonce built from unfilled bytes.
  EXPECT_EQ(newNonce([](unsigned char*, std::size_t) { return false; }), "");
}

}  // namespace
}  // namespace ferrolane::centralapi

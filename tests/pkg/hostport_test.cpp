/*
 * Checks that joining a host and port and splitting them again are inverse operations, and that
 * malformed addresses are refused with an exact message.
 */
#include "pkg/net/hostport.h"

#include <gtest/gtest.h>

using namespace ferrolane;

TEST(HostPort, JoinBracketsIPv6AndSplitUndoesIt) {
  struct Case {
    const char* host;
    int port;
    const char* joined;
  } cases[] = {
      {"192.168.1.20", 51234, "192.168.1.20:51234"},
      {"fe80::1", 80, "[fe80::1]:80"},
      {"::ffff:10.0.0.1", 1080, "[::ffff:10.0.0.1]:1080"},
      {"gw.lan", 0, "gw.lan:0"},
  };
  // Both ways of formatting must agree. A host with a colon gets brackets, so that the last colon
  // clearly separates the port; splitting removes them and returns the port as text.
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined) << c.host;
    char buf[64];
    FormatHostPort(buf, sizeof buf, c.host, static_cast<unsigned>(c.port));
    EXPECT_STREQ(buf, c.joined) << c.host;
    auto [parts, err] = SplitHostPort(c.joined);
    EXPECT_FALSE(err) << c.joined;
    EXPECT_EQ(parts.first, c.host);
    EXPECT_EQ(parts.second, std::to_string(c.port));
  }
}

TEST(HostPort, SplitRejectsMalformedAddresses) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"10.0.0.1", "address 10.0.0.1: missing port in address"},
      {"fe80::1:80", "address fe80::1:80: too many colons in address"},
      {"[fe80::1:80", "address [fe80::1:80: missing ']' in address"},
      {"[fe80::1]", "address [fe80::1]: missing port in address"},
      {"[fe80::1]x:80", "address [fe80::1]x:80: too many colons in address"},
  };
  // Without brackets fe80::1:80 is ambiguous, so it is refused rather than split at the last
  // colon.
  for (const auto& c : cases) EXPECT_EQ(SplitHostPort(c.in).err.Message(), c.err) << c.in;
}

#include "relay/stats.h"

#include <gtest/gtest.h>

#include <string>

#include "infra/system/instance_traffic.h"

using namespace ferrolane::relay;

// The line an instance writes is the one the daemon reads, up to the largest
// figures.
TEST(RelayStats, TheLineReadsBackAsTheDaemonReadsIt) {
  Stats s{1ULL << 40, 7, 3, 18446744073709551615ULL};
  char line[160];
  std::size_t n = FormatStats(s, line, sizeof line);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(line, n),
            "{\"bytes_out\":1099511627776,\"bytes_in\":7,\"connections\":3,\"udp_associations\":18446744073709551615}\n");
  auto [back, err] = ferrolane::system::ParseInstanceTraffic(std::string_view(line, n));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back, (ferrolane::core::InstanceTraffic{s.bytesOut, s.bytesIn, s.connections, s.udpAssociations}));
  EXPECT_EQ(FormatStats(s, line, 20), 0u) << "a short buffer";
}

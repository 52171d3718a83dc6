#include "relay/stats.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

using namespace ferrolane::relay;

TEST(RelayStats, LinesParseBackAndMalformedOnesAreRefused) {
  Stats s{1ULL << 40, 7, 3, 18446744073709551615ULL};
  char line[160];
  std::size_t n = FormatStats(s, line, sizeof line);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(line, n),
            "{\"bytes_out\":1099511627776,\"bytes_in\":7,\"connections\":3,\"udp_associations\":18446744073709551615}\n");
  Stats back;
  ASSERT_TRUE(ParseStats(line, n, back));
  EXPECT_EQ(back.bytesOut, s.bytesOut);
  EXPECT_EQ(back.bytesIn, s.bytesIn);
  EXPECT_EQ(back.connections, s.connections);
  EXPECT_EQ(back.udpAssociations, s.udpAssociations);
  EXPECT_EQ(FormatStats(s, line, 20), 0u) << "a short buffer";

  const std::string ok = R"( { "udp_associations" : 0, "connections":1,"bytes_in":2,"bytes_out":3,"later":9 } )";
  ASSERT_TRUE(ParseStats(ok.data(), ok.size(), back)) << "any order, blanks, keys added later";
  EXPECT_EQ(back.bytesOut, 3u);
  for (const std::string bad : {
           R"({"bytes_out":1,"bytes_in":2,"connections":3})",                            // one missing
           R"({"bytes_out":-1,"bytes_in":2,"connections":3,"udp_associations":4})",      // negative
           R"({"bytes_out":18446744073709551616,"bytes_in":2,"connections":3,"udp_associations":4})",  // too big
           R"({"bytes_out":1,"bytes_out":1,"bytes_in":2,"connections":3,"udp_associations":4})",      // twice
           R"({"bytes_out":1,"bytes_in":2,"connections":3,"udp_associations":4)",        // cut short
           R"({"bytes_out":1,"bytes_in":2,"connections":3,"udp_associations":4}x)",      // trailing bytes
           R"({"bytes_out":"1","bytes_in":2,"connections":3,"udp_associations":4})",     // a string
           "",
       }) {
    Stats keep{5, 5, 5, 5};
    EXPECT_FALSE(ParseStats(bad.data(), bad.size(), keep)) << bad;
    EXPECT_EQ(keep.bytesOut, 5u) << "left alone on failure";
  }
}

TEST(RelayStats, ReadStatsAsksTheSocketAndGivesUpInTime) {
  std::string path = "/tmp/fl-stats-test-" + std::to_string(::getpid());
  Stats s;
  errno = 0;
  EXPECT_FALSE(ReadStats(path.c_str(), 200, s)) << "nobody there";
  EXPECT_EQ(errno, ENOENT);

  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  std::thread server([l] {
    int c = ::accept(l, nullptr, nullptr);  // answered, in two pieces
    ::send(c, "{\"bytes_out\":10,\"bytes_in\":20,", 30, MSG_NOSIGNAL);
    ::usleep(20'000);
    const char rest[] = "\"connections\":1,\"udp_associations\":2}\n";
    ::send(c, rest, sizeof rest - 1, MSG_NOSIGNAL);
    ::close(c);
    c = ::accept(l, nullptr, nullptr);  // held open and silent
    ::usleep(600'000);
    ::close(c);
  });
  ASSERT_TRUE(ReadStats(path.c_str(), 2000, s));
  EXPECT_EQ(s.bytesOut, 10u);
  EXPECT_EQ(s.bytesIn, 20u);
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.udpAssociations, 2u);
  errno = 0;
  EXPECT_FALSE(ReadStats(path.c_str(), 100, s)) << "a silent instance";
  EXPECT_EQ(errno, ETIMEDOUT);
  server.join();
  ::close(l);
  ::unlink(path.c_str());
}

/*
 * Feeds literal router script output to the parsing functions and compares the whole result, so a
 * dropped, extra or reordered record fails a test. The TCP counter parser is strict: one bad line
 * makes it return an error that quotes that line. The neighbour, lease and station parsers return
 * plain lists, and skip a line or leave a field empty or zero where the text does not fit. The
 * PrintTo overloads serve the failure messages.
 */
#include "infra/system/parsers.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/text/quote.h"

using namespace ferrolane;
using namespace ferrolane::system;
using core::DHCPLease;
using core::RouterConnectedDevice;
using core::WiFiClient;
using namespace std::string_literals;
using text::Quote;

namespace ferrolane::core {
// GoogleTest finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the types they print. Quote keeps control bytes and empty strings visible.
void PrintTo(const RouterConnectedDevice& d, std::ostream* os) {
  *os << Quote(d.IP) << " " << Quote(d.MAC) << " " << Quote(d.Interface) << " " << Quote(d.State);
}
void PrintTo(const DHCPLease& l, std::ostream* os) {
  *os << l.Timestamp << " " << Quote(l.MAC) << " " << Quote(l.IP) << " " << Quote(l.Hostname);
}
void PrintTo(const WiFiClient& w, std::ostream* os) { *os << Quote(w.MAC) << " " << w.SignalDB << " " << w.NoiseDB; }
}  // namespace ferrolane::core

TEST(Text, ParseInt64IsStrictDecimal) {
  // The whole string has to be one decimal number that fits 64 bits: 9223372036854775807 is
  // accepted and one more gives no value. Leading zeros do not switch to octal, so "0012" is 12.
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"12", 12}, {"+7", 7}, {"-3", -3}, {"0012", 12},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << Quote(c.in);
}

TEST(Text, TrimAndFieldsTreatUnicodeSpacesAsBlank) {
  // Multi-byte UTF-8 spaces at both ends are removed as whole characters, while the blank between
  // x and y stays.
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\r\n\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xe3\x80"), "\xe3\x80");  // a cut-off character is not space
  // The literal is split in two because a hex escape swallows the hex digits that follow it, and b
  // is one. The double space must not give an empty field.
  auto f = Fields("a\xc2\x85" "b  c\t");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[2], "c");
}

TEST(TCPStats, KnownKeysFillCountersAndEveryKeyTheMap) {
  // A repeated key overwrites the earlier value, so total ends as 6 in both the counter and the
  // map. The key weird_state has no counter and shows up just in the map.
  auto [st, err] = ParseTCPConnectionStats(
      "total=5\n  established = 3 \r\nweird_state=1\n\nstale=-2\ntotal=6\n", "1.2.3.4", 1080);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(st.Total, 6);
  EXPECT_EQ(st.Established, 3);
  EXPECT_EQ(st.Stale, -2);
  EXPECT_EQ(st.SynSent, 0);
  std::map<std::string, std::int64_t> want{{"total", 6}, {"established", 3}, {"weird_state", 1}, {"stale", -2}};
  EXPECT_EQ(st.States, want);

  auto all = ParseTCPConnectionStats(
      "syn_sent=1\nclose_wait=2\nfin_wait1=3\nlast_ack=4\ntime_wait=5\nother=6\nTotal=9", "h", 1);
  EXPECT_EQ(all.value.SynSent + all.value.CloseWait + all.value.FinWait1, 6);
  EXPECT_EQ(all.value.LastAck + all.value.TimeWait + all.value.Other, 15);
  EXPECT_EQ(all.value.Total, 0);  // keys are case-sensitive

  auto empty = ParseTCPConnectionStats(" \n\n", "h", 1);
  EXPECT_TRUE(empty.err.ok());
  EXPECT_EQ(empty.value, core::TCPConnectionStats{});
}

TEST(TCPStats, OffGrammarLinesFailWithTheLineQuoted) {
  // The quoted line is trimmed and escaped. "total=1=2" splits at the first "=", leaving "1=2",
  // which is no number; a split at the last one would have read 2.
  struct Case {
    std::string out, want;
  } cases[] = {
      {"total=1\nbogus\n", "invalid TCP stats line for 10.0.0.1:1080: \"bogus\""},
      {"total=abc", "invalid TCP stats value for 10.0.0.1:1080: \"total=abc\""},
      {"  total=1=2  ", "invalid TCP stats value for 10.0.0.1:1080: \"total=1=2\""},
      {"total=", "invalid TCP stats value for 10.0.0.1:1080: \"total=\""},
      {"k=99999999999999999999", "invalid TCP stats value for 10.0.0.1:1080: \"k=99999999999999999999\""},
      {"k\t\x01=", "invalid TCP stats value for 10.0.0.1:1080: \"k\\t\\x01=\""},
  };
  for (const auto& c : cases) {
    auto [st, err] = ParseTCPConnectionStats(c.out, "10.0.0.1", 1080);
    EXPECT_EQ(err.Message(), c.want) << Quote(c.out);
    // Nothing parsed before the bad line is handed back: the first case has a valid total=1 ahead
    // of bogus, yet the map is empty.
    EXPECT_TRUE(st.States.empty());
  }
}

TEST(Neighbours, FieldsByKeywordAndStateLast) {
  // The s suffix keeps the full length of the joined literals; without it the string would end at
  // the zero byte in the last line.
  std::string out =
      "192.168.1.10 dev br-lan lladdr aa:bb:cc:dd:ee:ff REACHABLE\n"
      "192.168.1.11 dev br-lan FAILED\n"
      "fe80::1 dev br-lan lladdr 11:22:33:44:55:66 router STALE\r\n"
      "10.0.0.1 dev\n"                  // two fields: skipped
      "10.0.0.2 lladdr x dev eth1 lladdr y PERMANENT\n"  // later keywords win
      "10.0.0.3 foo dev\n"              // "dev" last with nothing after: it is the state
      "\x00\xff binary \x01\n"s;
  // A line needs three fields. The first is the address and the last the state; in between, the
  // word after "dev" or "lladdr" is taken and other words such as "router" are passed over.
  std::vector<RouterConnectedDevice> want{
      {"192.168.1.10", "aa:bb:cc:dd:ee:ff", "br-lan", "REACHABLE"},
      {"192.168.1.11", "", "br-lan", "FAILED"},
      {"fe80::1", "11:22:33:44:55:66", "br-lan", "STALE"},
      {"10.0.0.2", "y", "eth1", "PERMANENT"},
      {"10.0.0.3", "", "", "dev"},
      {std::string("\x00\xff", 2), "", "", "\x01"},
  };
  EXPECT_EQ(ParseRouterConnectedDevices(out), want);
}

TEST(DHCPLeases, FourFieldsHostStarAndLeadingNumber) {
  std::string out =
      "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20 laptop 01:aa:bb:cc:dd:ee:ff\n"
      "1700000001 11:22:33:44:55:66 192.168.1.21 *\n"
      "abc 11:22:33:44:55:67 192.168.1.22 phone\n"
      "-5x 11:22:33:44:55:68 192.168.1.23 tv\n"
      "99999999999999999999 11:22:33:44:55:69 192.168.1.24 big\n"
      "1700000002 11:22:33:44:55:70 192.168.1.25\n";  // three fields: skipped
  // The timestamp is the leading number, so "-5x" gives -5, while text without one or beyond 64
  // bits gives 0 and the lease is kept. MACs are upper-cased here, unlike in the neighbour list.
  std::vector<DHCPLease> want{
      {1700000000, "AA:BB:CC:DD:EE:FF", "192.168.1.20", "laptop"},
      {1700000001, "11:22:33:44:55:66", "192.168.1.21", ""},
      {0, "11:22:33:44:55:67", "192.168.1.22", "phone"},
      {-5, "11:22:33:44:55:68", "192.168.1.23", "tv"},
      {0, "11:22:33:44:55:69", "192.168.1.24", "big"},
  };
  EXPECT_EQ(ParseDHCPLeases(out), want);
}

TEST(WiFiClients, StationLinesWithSignalAndNoise) {
  std::string out =
      "Station list\n"
      "aa:bb:cc:dd:ee:ff  -45 dBm / -95 dBm (SNR 50)  10 ms ago\n"
      "\tRX: 6.0 MBit/s\n"
      "  11:22:33:44:55:66 -70dBm/-90dBm\n"
      "22:33:44:55:66:77\n"
      "33:44:55:66:77:88 -60 dBm -95 dBm\n"     // no "/": noise unread
      "44:55:66:77:88:99 unknown\n"
      "55:66:77:88:99:aa +3 dBm /  +4 dBm\n"
      "aa:b\n"
      "ab:cd:ef\n";
  // A station without readings stays in the list with zeros. The heading, the RX line and the two
  // short colon-separated words are not taken for stations.
  std::vector<WiFiClient> want{
      {"AA:BB:CC:DD:EE:FF", -45, -95}, {"11:22:33:44:55:66", -70, -90}, {"22:33:44:55:66:77", 0, 0},
      {"33:44:55:66:77:88", -60, 0},   {"44:55:66:77:88:99", 0, 0},     {"55:66:77:88:99:AA", 3, 4},
  };
  EXPECT_EQ(ParseWiFiClients(out), want);
}

TEST(Parsers, EmptyHugeAndRandomOutputNeverFail) {
  for (std::string out : {std::string(), std::string("\n\n \r\n")}) {
    EXPECT_TRUE(ParseRouterConnectedDevices(out).empty());
    EXPECT_TRUE(ParseDHCPLeases(out).empty());
    EXPECT_TRUE(ParseWiFiClients(out).empty());
  }
  // A fixed seed gives the same bytes on each run, so a crash here can be repeated.
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // The results are dropped on purpose: these calls just have to come back on a megabyte of noise.
  ParseRouterConnectedDevices(noise);
  ParseDHCPLeases(noise);
  ParseWiFiClients(noise);
  ParseTCPConnectionStats(noise, "h", 1);
  Quote(noise);

  std::string many;
  // Identical lines are not merged, so the lease count must equal the line count.
  for (int i = 0; i < 100000; ++i) many += "1 aa:bb:cc:dd:ee:ff 10.0.0.1 h\n";
  EXPECT_EQ(ParseDHCPLeases(many).size(), 100000u);
}

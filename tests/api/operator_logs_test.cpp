// The log query: its own top-level members, the parameters and their
// fallbacks.
#include "operator_fixture.h"

namespace ferrolane::testing {
namespace {

// 2023-11-14T22:13:20Z
const logbuf::TimePoint kBase = logbuf::TimePoint{} + std::chrono::seconds(1700000000);

// Numbers divisible by 250 get the extra text, so among records 1 to 1500 a search for it finds
// six: 250, 500, 750, 1000, 1250 and 1500.
std::string Msg(int i) { return "event " + std::to_string(i) + (i % 250 == 0 ? " upstream timeout" : ""); }

using LogsTest = OperatorTest;

TEST_F(LogsTest, EmptyRing) {
  Start();
  Reply a = Call("GET", "/logs");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, "{\"buffer_size\":0,\"entries\":[],\"success\":true,\"total\":0}\n");
  EXPECT_EQ(Call("POST", "/logs", "{}").status, 405);
}

TEST_F(LogsTest, ParametersAndFallbacks) {
  Start(true, 2000);
  // Multiples of 10 are logged as "error" and the other multiples of 5 as "ERROR", so a level
  // filter must ignore case: the last three matches are 1490, 1495 and 1500.
  for (int i = 1; i <= 1500; ++i) {
    ring->Write(kBase + std::chrono::seconds(i), i % 5 == 0 ? (i % 10 == 0 ? "error" : "ERROR") : "info",
                "app/main.cpp:42", Msg(i), {});
  }
  // The newest records are kept and listed oldest first. Without a usable limit 100 come back,
  // 1500 - 100 + 1 = 1401 being the first; a limit of 5000 is cut to 1000, which starts at 501.
  // For the times, 22:38:10Z lies 24 min 50 s after the base, which is record 1490, and half a
  // second later the first match is 1491.
  struct Case {
    std::string query;
    int total;
    int first;  // number of the oldest record returned
  } cases[] = {
      {"", 100, 1401},
      {"?lines=0", 100, 1401},
      {"?lines=-5", 100, 1401},
      {"?lines=abc", 100, 1401},
      {"?lines=", 100, 1401},
      {"?lines=99999999999999999999", 100, 1401},
      {"?lines=5000", 1000, 501},
      {"?lines=3", 3, 1498},
      {"?lines=%2B3", 3, 1498},
      {"?lines=2&lines=500", 2, 1499},
      {"?level=ERROR&lines=3", 3, 1490},
      {"?level=Info&lines=1", 1, 1499},
      {"?level=warn", 0, 0},
      {"?search=Timeout", 6, 250},
      {"?search=upstream%20TIMEOUT", 6, 250},
      {"?since=yesterday", 100, 1401},
      {"?since=2023-11-14", 100, 1401},
      {"?since=2023-11-14T22:38:10Z", 11, 1490},  // a record made at that instant is kept
      {"?since=2023-11-15T00:38:10.5%2B02:00", 10, 1491},
      {"?since=2023-11-14T17:38:10.000000001-05:00&level=error", 2, 1495},
      {"?since=2023-11-14T22:38:10", 100, 1401},   // no zone
      {"?since=2023-02-29T00:00:00Z", 100, 1401},  // no such day
      {"?since=2999-01-01T00:00:00Z", 0, 0},
      {"?since=0001-01-01T00:00:00Z", 100, 1401},
  };
  for (const auto& tc : cases) {
    Reply a = Call("GET", "/logs" + tc.query);
    ASSERT_EQ(a.status, 200) << tc.query;
    auto j = a.json();
    EXPECT_EQ(j["success"], true) << tc.query;
    EXPECT_EQ(j["buffer_size"], 1500) << tc.query;
    // The total counts the records returned, after filter and limit, while buffer_size stays at
    // 1500 whatever the query asks.
    EXPECT_EQ(j["total"], tc.total) << tc.query;
    ASSERT_EQ(j["entries"].size(), static_cast<std::size_t>(tc.total)) << tc.query;
    if (tc.total > 0) {
      EXPECT_EQ(j["entries"][0]["message"], Msg(tc.first)) << tc.query;
    }
  }
  // A plus in a query stands for a blank.
  std::string raw = server->Raw("GET /logs?search=upstream+TIMEOUT HTTP/1.1\r\nHost: x\r\n\r\n");
  // The request is written out by hand so that the plus reaches the server as it stands. The six
  // matches are the same as for the encoded blank above.
  EXPECT_NE(raw.find("\"total\":6}"), std::string::npos) << raw.substr(0, 300);
}

TEST_F(LogsTest, EntriesKeepTheirDeclarationOrder) {
  Start();
  ring->Write(kBase, "warn", "app/main.cpp:7", "plain", {});
  ring->Write(kBase, "info", "app/main.cpp:8", "with fields", {{"b", "2"}, {"a", "1"}});
  // An ordered parse keeps the members as they stand in the text; a sorting one would hide a
  // change of order.
  auto j = jsonx::ordered_json::parse(Call("GET", "/logs").body);
  ASSERT_EQ(j["total"], 2);
  std::vector<std::string> keys;
  for (auto& [k, v] : j["entries"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "caller", "message", "fields"}));
  // The fields were written as b, then a, and come out sorted by key.
  EXPECT_EQ(j["entries"][1]["fields"].dump(), R"({"a":"1","b":"2"})");
  EXPECT_FALSE(j["entries"][0].contains("fields"));
  EXPECT_EQ(j["entries"][0]["timestamp"], logbuf::FormatRFC3339Nano(kBase));
}

}  // namespace
}  // namespace ferrolane::testing

/*
 * Checks an in-memory log store, the sink that feeds it and the JSON form of its entries. Records
 * go into a ring of fixed capacity, either directly or through a sink that filters by level,
 * merges fields and shortens the caller. Queries return matching entries from oldest to newest.
 * Timestamps are built from a fixed instant, and tests that print them set the time zone first.
 * The final test runs writers and a reader on one ring at the same time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/scoped_env.h"
#include "pkg/logbuf/ringbuffer.h"
#include "pkg/logbuf/sink.h"

namespace ferrolane::logbuf {
namespace {

using namespace std::chrono;
using logging::Field;
using logging::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed start keeps the tests independent of the current time.
const TimePoint kT0 = sys_days{March / 1 / 2026} + 8h;

TimePoint At(int sec) { return kT0 + seconds(sec); }

// Reduces entries to their messages, in order, so expectations stay short.
std::vector<std::string> Messages(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Message);
  return out;
}

TEST(RingBuffer, WrapAroundKeepsNewestOldestFirst) {
  auto rb = New(3);
  EXPECT_THAT(rb->Query(0, "", {}, ""), IsEmpty());
  EXPECT_EQ(rb->Count(), 0);

  // Two records in a ring of three: the unused slot must not appear in the answer.
  for (int i = 1; i <= 2; ++i) rb->Write(At(i), "info", "c", "m" + std::to_string(i), {});
  EXPECT_THAT(Messages(rb->Query(0, "", {}, "")), ElementsAre("m1", "m2"));
  EXPECT_EQ(rb->Count(), 2);

  // Records 3 to 5 bring the total to five, so m1 and m2 are overwritten and the oldest entry is
  // no longer in the first slot.
  for (int i = 3; i <= 5; ++i) rb->Write(At(i), "info", "c", "m" + std::to_string(i), {});
  EXPECT_EQ(rb->Count(), 3);
  struct Case {
    std::int64_t lines;
    std::vector<std::string> want;
  };
  // Zero and negative numbers mean no limit, and a limit above the count returns what there is. A
  // smaller one drops from the old end, so 2 gives m4 and m5.
  const Case cases[] = {
      {0, {"m3", "m4", "m5"}}, {-1, {"m3", "m4", "m5"}}, {2, {"m4", "m5"}},
      {1, {"m5"}},             {3, {"m3", "m4", "m5"}},  {10, {"m3", "m4", "m5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Messages(rb->Query(c.lines, "", {}, "")), c.want) << "lines " << c.lines;

  // With capacity 1 each write replaces the sole entry, the smallest case of wrapping.
  auto single = New(1);
  single->Write(At(1), "info", "c", "a", {});
  single->Write(At(2), "info", "c", "b", {});
  EXPECT_THAT(Messages(single->Query(0, "", {}, "")), ElementsAre("b"));
}

TEST(RingBuffer, Filters) {
  auto rb = New(10);
  rb->Write(At(1), "info", "c", "Setting up domain whitelist for direct access bypass...", {});
  rb->Write(At(2), "warn", "c", "Domain whitelist refresh failed (non-fatal)", {});
  rb->Write(At(3), "error", "c", "request timeout", {});
  rb->Write(At(4), "warn", "c", "State restoration yielded notice", {});
  rb->Write(At(5), "info", "c", "Gateway Internal HTTP Server broadcasting", {});

  struct Case {
    const char* name;
    std::int64_t lines;
    std::string level;
    TimePoint since;
    std::string search;
    std::vector<std::string> want;
  };
  // An empty level, an empty search and a default time each switch their filter off. The limit
  // applies after the filters: with level warn and limit 1 the answer is the record at second 4,
  // although the newest of all is an info record at second 5.
  const Case cases[] = {
      {"level ignores case, one level only", 0, "WARN", {}, "",
       {"Domain whitelist refresh failed (non-fatal)", "State restoration yielded notice"}},
      {"level matching nothing", 0, "fatal", {}, "", {}},
      {"search ignores case", 0, "", {}, "Whitelist",
       {"Setting up domain whitelist for direct access bypass...", "Domain whitelist refresh failed (non-fatal)"}},
      {"search upper-case message", 0, "", {}, "TIMEOUT", {"request timeout"}},
      {"since is inclusive", 0, "", At(4), "",
       {"State restoration yielded notice", "Gateway Internal HTTP Server broadcasting"}},
      {"since after newest", 0, "", At(6), "", {}},
      {"lines keeps newest matching", 1, "warn", {}, "", {"State restoration yielded notice"}},
      {"all filters", 5, "info", At(1), "whitelist", {"Setting up domain whitelist for direct access bypass..."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Messages(rb->Query(c.lines, c.level, c.since, c.search)), c.want) << c.name;
  }
}

TEST(BufCore, ConvertsRecordsAndMergesContextFields) {
  auto rb = New(10);
  auto base = NewCore(rb, Level::kDebug);
  // Deriving leaves the base as it was; both sinks write to the same ring.
  auto derived = base->With({Field::String("component", "api"), Field::Int("port", 8080)});

  logging::Record rec{At(1), Level::kWarn, "with ctx", "src/core/device.cpp", 42};
  // The port given here replaces the 8080 from the context. Values of other types are stored as
  // text, a list as its items in brackets separated by blanks.
  derived->Write(rec, {Field::Int("port", 9000), Field::Strings("domains", {"a.com", "b.net"}),
                       Field::Bool("ok", false), Field::Err(Error::New("exit status 1"))});
  base->Write({At(2), Level::kInfo, "plain", "", 0}, {});
  // 9 is no named level and must still print as something readable. An error field holding no
  // error is dropped, while an empty list is kept as [].
  base->Write({At(3), static_cast<Level>(9), "odd level", "main.cpp", 3},
              {Field::Err(Error()), Field::Strings("empty", {})});

  // The caller src/core/device.cpp:42 is cut to its last directory and file name, and an empty
  // file name becomes undefined.
  auto es = rb->Query(0, "", {}, "");
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].Timestamp, At(1));
  EXPECT_EQ(es[0].Level, "warn");
  EXPECT_EQ(es[0].Caller, "core/device.cpp:42");
  EXPECT_EQ(es[0].Fields, (std::map<std::string, std::string>{{"component", "api"},
                                                              {"port", "9000"},
                                                              {"domains", "[a.com b.net]"},
                                                              {"ok", "false"},
                                                              {"error", "exit status 1"}}));
  // The sink it was derived from carries no context.
  EXPECT_EQ(es[1].Caller, "undefined");
  EXPECT_THAT(es[1].Fields, IsEmpty());
  EXPECT_EQ(es[2].Level, "Level(9)");
  EXPECT_EQ(es[2].Fields, (std::map<std::string, std::string>{{"empty", "[]"}}));
}

TEST(BufCore, LevelGateAndLoggerCaller) {
  auto rb = New(10);
  auto warnUp = NewCore(rb, Level::kWarn);
  EXPECT_FALSE(warnUp->Enabled(Level::kInfo));
  EXPECT_TRUE(warnUp->Enabled(Level::kWarn));
  EXPECT_TRUE(warnUp->Enabled(Level::kFatal));
  // A derived sink must keep the level gate of its base.
  EXPECT_TRUE(warnUp->With({})->Enabled(Level::kError));
  // False is the absence of an error.
  EXPECT_FALSE(warnUp->Sync());

  logging::Logger log({warnUp});
  log.Info("dropped");
  // The logging call has to stay on the very next line, since its number is compared with the
  // recorded caller.
  const int line = __LINE__ + 1;
  log.Warn("kept", {Field::String("path", "/x")});
  auto es = rb->Query(0, "", {}, "");
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Caller, "pkg/logbuf_test.cpp:" + std::to_string(line));
  EXPECT_EQ(es[0].Message, "kept");
}

using ferrolane::testing::ScopedTZ;

TEST(Entry, TimestampForms) {
  const TimePoint t = sys_days{December / 15 / 2026} + 13h + 7min + 34s;
  struct Case {
    const char* tz;
    TimePoint t;
    const char* want;
  };
  // Trailing zeros of the fraction are cut, so 120ms prints as .12 and a whole second has no
  // fraction. POSIX zone strings count hours west of UTC: CST-8 is eight hours ahead, turning
  // 13:07 into 21:07, and NST+3:30 is behind, giving 09:37.
  const Case cases[] = {
      {"UTC0", t, "2026-12-15T13:07:34Z"},
      {"UTC0", t + 120ms, "2026-12-15T13:07:34.12Z"},
      {"UTC0", t + 123456789ns, "2026-12-15T13:07:34.123456789Z"},
      {"UTC0", t + 1ns, "2026-12-15T13:07:34.000000001Z"},
      {"CST-8", t + 500ms, "2026-12-15T21:07:34.5+08:00"},
      {"NST+3:30", t, "2026-12-15T09:37:34-03:30"},
  };
  for (const auto& c : cases) {
    // The zone lasts for one round, as the guard is created anew in each.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.tz;
  }
}

TEST(Entry, JSONMemberOrderAndOmittedFields) {
  ScopedTZ tz("UTC0");
  // With no fields the member is left out altogether instead of being written as an empty object.
  Entry e{sys_days{January / 2 / 2026} + 3h + 4min + 5s + 600ms, "info", "app/main.cpp:9", "Config <ok>", {}};
  EXPECT_EQ(jsonx::Marshal(ToJSON(e)),
            R"({"timestamp":"2026-01-02T03:04:05.6Z","level":"info","caller":"app/main.cpp:9",)"
            R"("message":"Config \u003cok\u003e"})");
  // Fields are held in a sorted map, so agents precedes path whatever the order here.
  e.Fields = {{"path", "/etc/x"}, {"agents", "3"}};
  EXPECT_EQ(jsonx::Marshal(ToJSON(e)),
            R"({"timestamp":"2026-01-02T03:04:05.6Z","level":"info","caller":"app/main.cpp:9",)"
            R"("message":"Config \u003cok\u003e","fields":{"agents":"3","path":"/etc/x"}})");
}

// Writers wrapping the ring while readers filter it, as the API's log
// endpoint does: every answer is a whole, ordered window of the newest
// records.
TEST(RingBuffer, ConcurrentWritersAndReaders) {
  // 3 × 400 = 1200 writes into 64 slots, so the ring wraps many times while it is read.
  constexpr int kWriters = 3, kEach = 400, kCapacity = 64;
  auto rb = New(kCapacity);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes w while threads start.
    // Writer 0 alone logs warnings, and the message and the field carry the same number, so a
    // half-written entry would show a mismatch.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        rb->Write(At(i), w == 0 ? "warn" : "info", "c", std::to_string(w) + ":" + std::to_string(i),
                  {{"writer", std::to_string(w)}});
      }
    });
  }
  threads.emplace_back([&] {
    // Reads until told to stop. A failed ASSERT leaves this lambda alone, so the writers still
    // finish and can be joined.
    while (!done.load()) {
      auto all = rb->Query(0, "", {}, "");
      ASSERT_LE(all.size(), static_cast<std::size_t>(kCapacity));
      // Each writer's records stay in its own order.
      std::map<std::string, int> last;
      for (const auto& e : all) {
        const auto colon = e.Message.find(':');
        ASSERT_NE(colon, std::string::npos) << e.Message;
        const int i = std::stoi(e.Message.substr(colon + 1));
        // The first entry seen from a writer sets its starting point, as older ones may be
        // overwritten already. Later ones must count upwards strictly, which also rules out
        // duplicates.
        auto [it, fresh] = last.emplace(e.Message.substr(0, colon), i);
        if (!fresh) {
          ASSERT_LT(it->second, i) << e.Message;
        }
        it->second = i;
        ASSERT_EQ(e.Fields.at("writer"), e.Message.substr(0, colon));
      }
      for (const auto& e : rb->Query(5, "warn", {}, "0:")) ASSERT_EQ(e.Level, "warn");
    }
  });
  // Writers are joined before the flag is set, so the reader stays active during all writes; it
  // was added last and is joined last.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.back().join();
  EXPECT_EQ(rb->Count(), kCapacity);
}

}  // namespace
}  // namespace ferrolane::logbuf

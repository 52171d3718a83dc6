/*
 * Checks the logging library through what it writes. Console tests send records through a Logger,
 * or straight into the sink, whose descriptor is an in-memory file, then read the text back and
 * compare it by column. A console line is tab-separated: time, level, caller, message and, if
 * there are fields to show, one JSON column. Other tests use a recording sink, a child process
 * expected to exit, or a warning throttle driven by a clock the test moves by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "support/scoped_env.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"
#include "support/captured_log.h"

namespace ferrolane::logging {
namespace {

using namespace std::chrono;

// A console sink over an in-memory file whose text can be read back.
class CapturedConsole {
 public:
  // Members are initialised in declaration order, so fd_ must stay declared before sink_;
  // otherwise the sink would be built on an unset descriptor.
  CapturedConsole() : fd_(memfd_create("console", 0)), sink_(NewConsoleSink(fd_)) {}
  ~CapturedConsole() { close(fd_); }
  std::shared_ptr<Sink> sink() const { return sink_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    // pread works from its own offset and leaves the file position alone, so reading between two
    // records does not disturb where the sink writes next. The loop ends at end of file (0) or on
    // an error (-1).
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    std::size_t start = 0;
    // For "a\nb\n" the passes yield "a" and "b" and leave start at 4, the size of the text; the
    // check below relies on that.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "unterminated last line";
    return lines;
  }

 private:
  int fd_;
  std::shared_ptr<Sink> sink_;
};

// A line with n tabs gives n + 1 parts, empty ones included, so a record without a JSON column has
// 4 parts and one with it has 5.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    parts.push_back(line.substr(start, tab - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

// "2026-12-15T13:07:34.123" followed by "Z" or a sign and four digits.
bool IsConsoleTime(const std::string& s) {
  const std::string layout = "dddd-dd-ddTdd:dd:dd.ddd";
  // The layout has 23 characters, so at least 24 are needed for the shortest zone, "Z". This also
  // keeps s[i] in range below.
  if (s.size() < layout.size() + 1) return false;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // isdigit is undefined for negative values, hence the cast to unsigned char.
    if (layout[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != layout[i]) return false;
  }
  std::string zone = s.substr(layout.size());
  if (zone == "Z") return true;
  return zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
         std::all_of(zone.begin() + 1, zone.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

using ferrolane::testing::ScopedTZ;

TEST(ConsoleSink, LineLayout) {
  CapturedConsole console;
  Logger log({console.sink()});
  // Must stay directly above the log.Info call: the caller column is expected to name that call's
  // line, and anything put between the two shifts it.
  const int line = __LINE__ + 1;
  log.Info("Config loaded successfully", {Field::String("path", "/etc/x"), Field::Int("agents", 3)});
  log.Warn("SIGINT Triggered: Commencing graceful shutdown protocol...");

  auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto parts = SplitTabs(lines[0]);
  ASSERT_EQ(parts.size(), 5u) << lines[0];
  EXPECT_TRUE(IsConsoleTime(parts[0])) << parts[0];
  EXPECT_EQ(parts[1], "INFO");
  EXPECT_EQ(parts[2], "pkg/logging_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[3], "Config loaded successfully");
  EXPECT_EQ(parts[4], R"({"path": "/etc/x", "agents": 3})");

  // No fields: no trailing tab and no empty object.
  parts = SplitTabs(lines[1]);
  ASSERT_EQ(parts.size(), 4u) << lines[1];
  EXPECT_EQ(parts[1], "WARN");
  EXPECT_EQ(parts[3], "SIGINT Triggered: Commencing graceful shutdown protocol...");
}

TEST(ConsoleSink, FieldValues) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string want;  // the JSON column; empty: no column
  };
  const Case cases[] = {
      {"list", {Field::Strings("domains", {"a.com", "b.net"})}, R"({"domains": ["a.com", "b.net"]})"},
      {"empty list", {Field::Strings("domains", {})}, R"({"domains": []})"},
      {"bool and error",
       {Field::Bool("autoProvision", true), Field::Err(Error::New("exit status 1"))},
       R"({"autoProvision": true, "error": "exit status 1"})"},
      {"absent error only", {Field::Err(Error())}, ""},
      {"absent error dropped", {Field::Int("port", 0), Field::Err(Error())}, R"({"port": 0})"},
      {"negative int", {Field::Int("n", -42)}, R"({"n": -42})"},
      {"escapes", {Field::String("s", "a\"b\\c\nd\te<&>")}, R"({"s": "a\"b\\c\nd\te\u003c\u0026\u003e"})"},
      {"invalid utf-8", {Field::String("s", "ok\xff")}, "{\"s\": \"ok\xEF\xBF\xBD\"}"},
      {"utf-8 kept", {Field::String("s", "网关")}, R"({"s": "网关"})"},
      {"duplicate keys kept in order", {Field::Int("k", 1), Field::Int("k", 2)}, R"({"k": 1, "k": 2})"},
  };
  // A fresh console per case, so that exactly one line is expected and no earlier case's output is
  // mixed in.
  for (const auto& c : cases) {
    CapturedConsole console;
    Logger log({console.sink()});
    log.Info("m", c.fields);
    auto lines = console.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    auto parts = SplitTabs(lines[0]);
    if (c.want.empty()) {
      EXPECT_EQ(parts.size(), 4u) << c.name << ": " << lines[0];
    } else {
      ASSERT_EQ(parts.size(), 5u) << c.name << ": " << lines[0];
      EXPECT_EQ(parts[4], c.want) << c.name;
    }
  }
}

TEST(ConsoleSink, LocalTimeAndOffset) {
  // The instant is in UTC and carries nanoseconds; the expected texts end in .123, so the digits
  // past milliseconds are cut off.
  const auto t = sys_days{December / 15 / 2026} + 13h + 7min + 34s + 123456789ns;
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ strings count hours west of Greenwich, so their sign is the reverse of the printed
  // one: CST-8 turns 13:07 into 21:07 +0800, and NST+3:30 turns it into 09:37 -0330.
  const Case cases[] = {
      {"UTC0", "2026-12-15T13:07:34.123Z"},
      {"CST-8", "2026-12-15T21:07:34.123+0800"},
      {"NST+3:30", "2026-12-15T09:37:34.123-0330"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    CapturedConsole console;
    // The cast is needed where system_clock ticks coarser than nanoseconds, as that conversion is
    // not implicit. An empty file name makes the caller column "undefined".
    Record rec{time_point_cast<system_clock::duration>(t), Level::kFatal, "bye", "", 0};
    // Writing a kFatal record straight to the sink does not end the process; the test goes on to
    // read the text.
    console.sink()->Write(rec, {});
    EXPECT_EQ(console.Text(), std::string(c.want) + "\tFATAL\tundefined\tbye\n") << c.tz;
  }
}

TEST(ConsoleSink, ConcurrentRecordsStayWholeLines) {
  CapturedConsole console;
  Logger log({console.sink()});
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; log can be a reference since
    // the threads are joined before it goes away.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        log.Info("tick", {Field::Int("thread", t), Field::String("pad", std::string(300, 'x'))});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = console.Lines();
  // The count, 4 * 200 = 800, shows lost or joined records; the column check below shows records
  // mixed within a line.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& l : lines) {
    ASSERT_EQ(SplitTabs(l).size(), 5u) << l;
  }
}

TEST(Logger, OffersEachRecordToEverySinkByItsLevel) {
  // Write stores the message without looking at the level, so a record below min_ would show up in
  // seen if the Logger did not ask Enabled first.
  class Recording : public Sink {
   public:
    explicit Recording(Level min) : min_(min) {}
    bool Enabled(Level l) const override { return l >= min_; }
    Error Write(const Record& r, const std::vector<Field>&) override {
      seen.push_back(r.message);
      return {};
    }
    Error Sync() override {
      ++syncs;
      return {};
    }
    std::vector<std::string> seen;
    int syncs = 0;

   private:
    Level min_;
  };
  auto all = std::make_shared<Recording>(Level::kDebug);
  auto warnUp = std::make_shared<Recording>(Level::kWarn);
  Logger log({all, warnUp});
  log.Info("a");
  log.Warn("b");
  log.Log(Level::kDebug, "c", {}, std::source_location::current());
  EXPECT_THAT(all->seen, ::testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(warnUp->seen, ::testing::ElementsAre("b"));
  // An Error converts to true when it holds one, so false here means that syncing both sinks
  // succeeded.
  EXPECT_FALSE(log.Sync());
  EXPECT_EQ(all->syncs, 1);
  EXPECT_EQ(warnUp->syncs, 1);
}

TEST(LoggerDeathTest, FatalWritesTheRecordAndExitsWithOne) {
  // The statement runs in a child process, and the pattern is matched against its stderr, which is
  // thus where NewConsoleSink() without a descriptor must write.
  EXPECT_EXIT(
      {
        Logger log({NewConsoleSink()});
        log.Fatal("Fatal HTTP runtime crash", {Field::Err(Error::New("bind: address already in use"))});
      },
      ::testing::ExitedWithCode(1),
      "\tFATAL\tpkg/logging_test.cpp:[0-9]+\tFatal HTTP runtime crash\t\\{\"error\": \"bind: address already in "
      "use\"\\}\n");
}

TEST(ShortCaller, Forms) {
  struct Case {
    const char* file;
    const char* want;
  };
  // What follows the second-last slash is kept. With one slash or none the path stays whole, and
  // an empty path gives "undefined" without the line number.
  const Case cases[] = {
      {"src/app/bootstrap.cpp", "app/bootstrap.cpp:7"},
      {"/abs/path/to/main.cpp", "to/main.cpp:7"},
      {"app/main.cpp", "app/main.cpp:7"},
      {"main.cpp", "main.cpp:7"},
      {"/main.cpp", "/main.cpp:7"},
      {"", "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortCaller(c.file, 7), c.want) << c.file;
}

TEST(LevelName, KnownAndUnknown) {
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelName(Level::kDPanic), "dpanic");
  EXPECT_EQ(LevelName(Level::kFatal), "fatal");
  // Values outside the named levels are printed as numbers, sign included.
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "Level(7)");
  EXPECT_EQ(LevelName(static_cast<Level>(-3)), "Level(-3)");
}

}  // namespace
TEST(ThrottledWarnings, OneLinePerKindAndPeriodWithTheCountLeftOut) {
  ferrolane::testing::CapturedLog cap;
  // The throttle reads this variable through the lambda, so adding to it moves time on without
  // sleeping.
  steady_clock::time_point now{};
  ThrottledWarnings w(&cap.log, seconds(10), [&] { return now; });
  w.Warn("a", "A");
  w.Warn("a", "A");
  w.Warn("b", "B", {Field::String("k", "v")});
  // "A" was written at 0 s and held back at 0 s and 9 s. At 10 s a full period has passed, so it
  // is written with the count 2; the next one is held back and counted as 1 in the line at 40 s.
  // "b" is timed separately from "a".
  now += seconds(9);
  w.Warn("a", "A");
  now += seconds(1);
  w.Warn("a", "A");  // a period after the last line: written, with the two left out
  w.Warn("a", "A");
  now += seconds(30);
  w.Warn("a", "A");
  EXPECT_THAT(cap.Lines(), ::testing::ElementsAre("warn A", "warn B k=v", "warn A alsoSinceLastLine=2",
                                                  "warn A alsoSinceLastLine=1"));
  ThrottledWarnings none(nullptr);
  none.Warn("a", "A");  // no logger: nothing, and no crash
}

}  // namespace ferrolane::logging

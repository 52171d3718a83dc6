// A relay instance's traffic figures as the daemon asks for them: over the
// instance's unix socket in the run directory, read with a bounded wait.
#include "infra/system/instance_traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "infra/system/sysctrl.h"
#include "support/files.h"
#include "support/stats_socket.h"

using namespace ferrolane;
using namespace ferrolane::system;
using ferrolane::testing::FakeStatsSocket;
using ferrolane::testing::TempDir;

namespace {

TEST(InstanceTraffic, AnswersAreReadOnlyWhenWhole) {
  auto [t, err] = ParseInstanceTraffic(
      " {\"udp_associations\" : 0, \"connections\":1,\"bytes_in\":18446744073709551615,\"bytes_out\":3,"
      "\"later\":{\"x\":[1.5,\"y\"]}}\r\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(t, (core::InstanceTraffic{3, 18446744073709551615ULL, 1, 0}))
      << "any order, blanks, members added later";

  const std::string good = R"("bytes_out":1,"bytes_in":2,"connections":3,"udp_associations":4)";
  const std::vector<std::string> bad = {
      R"({"bytes_out":1,"bytes_in":2,"connections":3})",  // one missing
      R"({"bytes_out":-1,"bytes_in":2,"connections":3,"udp_associations":4})",  // negative
      R"({"bytes_out":-0,"bytes_in":2,"connections":3,"udp_associations":4})",
      R"({"bytes_out":18446744073709551616,"bytes_in":2,"connections":3,"udp_associations":4})",
      R"({"bytes_out":1e3,"bytes_in":2,"connections":3,"udp_associations":4})",
      R"({"bytes_out":"1","bytes_in":2,"connections":3,"udp_associations":4})",
      R"({"bytes_out":null,"bytes_in":2,"connections":3,"udp_associations":4})",
      "{\"bytes_out\":9," + good + "}",  // given twice
      "{" + good,  // cut short
      "{" + good + "}x",  // trailing bytes
      "{" + good + "}{}",
      "[{" + good + "}]",  // not an object
      "{" + good.substr(0, 13) + std::string(1, '\0') + good.substr(13) + "}",  // a NUL
      std::string("{\"bytes_out\":1,\"b\xff\":2,") + good.substr(14) + "}",  // not UTF-8
      std::string(200, '[') + std::string(200, ']'),
      "",
  };
  for (const std::string& line : bad) {
    auto [figures, e] = ParseInstanceTraffic(line);
    EXPECT_TRUE(e) << line;
    EXPECT_EQ(figures, core::InstanceTraffic{}) << line;
  }
}

class NoScripts : public CommandRunner {
 public:
  std::atomic<int> runs{0};
  Result<std::string> RunScript(const Context&, const std::string&, const std::vector<std::string>&) override {
    ++runs;
    return {"", Error::New("no scripts here")};
  }
};

// The figures come from the instance's own socket in the run directory, named
// by the proxy ID; an ID that is no plain name never reaches the file system.
TEST(InstanceTraffic, TheControllerAsksTheInstanceSocket) {
  TempDir dir;
  auto runner = std::make_shared<NoScripts>();
  OpenWrtController c(runner, nullptr, dir.path);
  auto ask = [&](const std::string& id) { return c.GetInstanceTraffic(Context::Background(), id); };

  EXPECT_TRUE(ask("px-1").err) << "no instance there";
  FakeStatsSocket instance(dir.Path("relay-px-1.stats"));
  ASSERT_TRUE(instance.ok());
  instance.Answer({"{\"bytes_out\":10,\"bytes_in\":20,", "\"connections\":1,\"udp_associations\":2}\n"});
  auto [t, err] = ask("px-1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(t, (core::InstanceTraffic{10, 20, 1, 2})) << "an answer in two pieces";

  struct Case {
    const char* name;
    std::vector<std::string> answer;
  } bad[] = {
      {"malformed", {"{\"bytes_out\":10,\"bytes_in\":20}\n"}},
      {"oversized",
       {std::string(300, ' '), "{\"bytes_out\":1,\"bytes_in\":2,\"connections\":3,\"udp_associations\":4}"}},
      {"closed at once", {}},
  };
  for (const auto& tc : bad) {
    instance.Answer(tc.answer);
    auto [figures, e] = ask("px-1");
    EXPECT_TRUE(e) << tc.name;
    EXPECT_EQ(figures, core::InstanceTraffic{}) << tc.name;
  }
  // A silent instance (nothing queued) is given up on.
  auto silent = ask("px-1");
  EXPECT_TRUE(silent.err);
  EXPECT_EQ(silent.err.Message().rfind("no traffic figures for px-1: ", 0), 0u) << silent.err.Message();

  for (const char* id : {"px-2", "../relay-px-1", "", ".hidden", "a/b"}) {
    EXPECT_TRUE(ask(id).err) << id;
  }
  EXPECT_EQ(runner->runs, 0) << "no script is run for figures";
}

}  // namespace

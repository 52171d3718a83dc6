/*
 * Runs real shell scripts from a temporary directory and checks the merged output, exit status or
 * signal text, standard input, cancellation and the size limits. The Runner fixture writes a
 * script with Script and starts it with Run, which goes through a DirRunner to RunShellScript.
 * Output and error come back side by side, so a failed script still hands over what it printed.
 * The cancellation test learns process numbers from files its scripts write, then looks in /proc
 * to see that those processes ended.
 */
#include "infra/system/process.h"
#include "infra/system/runner.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"

using namespace ferrolane;
using namespace ferrolane::system;
using namespace std::chrono_literals;

namespace {

// A runner over a scripts directory of the test's own.
class DirRunner : public CommandRunner {
 public:
  explicit DirRunner(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> RunScript(const Context& ctx, const std::string& name,
                                const std::vector<std::string>& args) override {
    return RunScriptWithInput(ctx, name, args, "");
  }
  Result<std::string> RunScriptWithInput(const Context& ctx, const std::string& name,
                                         const std::vector<std::string>& args, const std::string& input) override {
    // The name is appended to the directory as it stands, so dir_ has to end with a slash.
    return RunShellScript(ctx, dir_ + name, args, nullptr, input);
  }

 private:
  std::string dir_;
};

class Runner : public ::testing::Test {
 protected:
  // An empty path would turn dir_ into "/" and the scripts would be written to the root directory.
  void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }

  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a shell reads it.
  void Script(const std::string& name, const std::string& body) { std::ofstream(dir_ + name) << body; }
  std::string Path(const std::string& name) const { return dir_ + name; }

  // Has to be declared before dir_, whose initializer reads its path.
  ferrolane::testing::TempDir tmp_;
  std::string dir_ = tmp_.path + "/";
  Result<std::string> Run(const std::string& name, std::vector<std::string> args = {},
                          const Context& ctx = Context::Background(), const std::string& input = "") {
    return DirRunner(dir_).RunScriptWithInput(ctx, name, args, input);
  }
};

// True once pid is gone or only a zombie waiting for its reaper.
bool Dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself contain one, so the last one counts. In
  // "12 (sh) Z 1" it is at index 6 and the state letter at index 8.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A killed process does not vanish at once, so this polls for about two seconds before giving up.
bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (Dead(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST_F(Runner, ArgumentsArriveAsSeparateEntries) {
  // Prints the argument count and then each argument in brackets. Empty arguments have to survive,
  // and $HOME, quotes and the semicolon must arrive without the shell acting on them.
  Script("args.sh", "printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  auto [out, err] = Run("args.sh", {"a", "", " ", "x y", "$HOME", "'q'", "a;b", ""});
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out, "8\n[a][][ ][x y][$HOME]['q'][a;b][]");
}

TEST_F(Runner, OutputAndErrorsMergeInWriteOrderAndStdinIsEmpty) {
  // cat copies standard input and would hang here if that were left open without data. The
  // expected order can hold just when both streams share one channel.
  Script("mix.sh", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; cat; echo end\n");
  auto [out, err] = Run("mix.sh");
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out, "out1\nerr1\nout2\nerr2\nend\n");
}

TEST_F(Runner, InputArrivesOnStandardInputWhetherTheScriptReadsItOrNot) {
  Script("cat.sh", "cat; echo \"[$#]\"\n");
  Script("ignore.sh", "echo ignored\n");
  Script("usage.sh", "echo usage >&2; exit 2\n");
  // Exactly the largest input allowed; the last case adds one byte and is turned down without
  // output. The "[0]" in the results shows that input is not passed as an argument.
  const std::string full(kMaxScriptInput, 'x');
  struct Case {
    std::string script, input, out, err;
  } cases[] = {
      {"cat.sh", "p w\n", "p w\n[0]\n", ""},
      {"cat.sh", "no newline", "no newline[0]\n", ""},
      {"cat.sh", full, full + "[0]\n", ""},
      {"ignore.sh", "secret\n", "ignored\n", ""},
      {"usage.sh", "secret\n", "usage\n", "exit status 2"},
      {"cat.sh", full + "y", "", "script input longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto [out, err] = Run(c.script, {}, Context::Background(), c.input);
    EXPECT_EQ(out, c.out) << c.script << " " << c.input.size();
    EXPECT_EQ(err.Message(), c.err) << c.script << " " << c.input.size();
  }

  // A runner of its own that gives no input runs only scripts that get none.
  struct NoInput : CommandRunner {
    Result<std::string> RunScript(const Context&, const std::string&, const std::vector<std::string>&) override {
      return {"ran", {}};
    }
  } plain;
  // The base class forwards a run without input to RunScript and refuses one with input. The empty
  // value of the refused run shows that RunScript was not reached.
  EXPECT_EQ(plain.RunScriptWithInput(Context::Background(), "a.sh", {}, "").value, "ran");
  auto refused = plain.RunScriptWithInput(Context::Background(), "a.sh", {}, "x\n");
  EXPECT_EQ(refused.value, "");
  EXPECT_EQ(refused.err.Message(), "this runner cannot give a.sh input");
}

TEST_F(Runner, FailuresNameTheExitStatusOrSignalAndKeepTheOutput) {
  Script("fail.sh", "echo oops >&2; exit 3\n");
  auto [out, err] = Run("fail.sh");
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ(out, "oops\n");

  // The shell kills itself, so there is no exit status and the message names the signal instead.
  Script("kill.sh", "echo bye; kill -9 $$\n");
  auto killed = Run("kill.sh");
  EXPECT_EQ(killed.err.Message(), "signal: killed");
  EXPECT_EQ(killed.value, "bye\n");

  // A missing script is reported by the shell, not by the runner: its complaint with the full path
  // arrives as output. The status number is left open.
  auto missing = RealCommandRunner().RunScript(Context::Background(), "no-such-script-for-tests.sh", {});
  EXPECT_TRUE(missing.err.Message().starts_with("exit status ")) << missing.err.Message();
  EXPECT_NE(missing.value.find("/etc/ferrolane/scripts/no-such-script-for-tests.sh"), std::string::npos)
      << missing.value;
}

TEST_F(Runner, WaitsForBackgroundProcessesHoldingTheOutput) {
  // The shell exits right after "early", but the background child still holds the output, so the
  // run ends when that child has closed it too.
  Script("bg.sh", "(sleep 0.2; echo late) & echo early\n");
  auto [out, err] = Run("bg.sh");
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out, "early\nlate\n");
}

TEST_F(Runner, CancellationKillsTheScriptAndItsBackgroundChildren) {
  // The script hangs itself, and leaves a background child on the output that
  // outlives it: both must die and the run must end.
  Script("hang.sh",
         "sh -c 'echo $$ > \"$1\"; exec sleep 300' child \"$1.bg\" &\n"
         "echo $$ > \"$1\"; echo started; exec sleep 300\n");
  // Here the script's own shell exits and just the child remains. exec keeps the process number,
  // so the one in the file is that of sleep.
  Script("orphan.sh", "sh -c 'echo $$ > \"$1\"; exec sleep 300' child \"$1\" & echo started\n");
  for (const char* name : {"hang.sh", "orphan.sh"}) {
    std::string pidFile = Path(std::string(name) + ".pid");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto running = [&] {
      return std::filesystem::exists(pidFile) &&
             (std::string(name) != "hang.sh" || std::filesystem::exists(pidFile + ".bg"));
    };
    std::thread canceller([&, c = cancel] {
      for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(10ms);
      // The shell creates the file before it writes the number, and "started" is printed later
      // still. The short wait lets both happen before the cancel.
      std::this_thread::sleep_for(20ms);
      c();
    });
    auto [out, err] = Run(name, {pidFile}, ctx);
    canceller.join();
    EXPECT_EQ(err.Message(), "context canceled") << name;
    EXPECT_TRUE(err.Is(ErrorKind::kCanceled)) << name;
    EXPECT_EQ(out, "started\n") << name;
    // orphan.sh writes no ".bg" file; reading a number then fails and the check is skipped.
    for (std::string f : {pidFile, pidFile + ".bg"}) {
      std::ifstream in(f);
      pid_t pid = 0;
      if (in >> pid) {
        EXPECT_TRUE(EventuallyDead(pid)) << name << " left " << pid << " running";
      }
    }
  }
}

TEST_F(Runner, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Script("touch.sh", "touch \"$1\"\n");
  auto [out, err] = Run("touch.sh", {Path("touched")}, ctx);
  EXPECT_EQ(err.Message(), "context canceled");
  // The script's one effect is this file, so its absence shows that no shell got to run it.
  EXPECT_FALSE(std::filesystem::exists(Path("touched")));
}

TEST_F(Runner, HugeOutputIsReadToTheEndButCapped) {
  // More than the cap. The script can finish with status 0 because the surplus is read and dropped
  // instead of blocking it on a full pipe.
  Script("big.sh", "head -c 12000000 /dev/zero; echo done >&2\n");
  auto [out, err] = Run("big.sh");
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.size(), kMaxScriptOutput);
}

TEST_F(Runner, ConcurrentRunsKeepTheirOutputsAndInputsApart) {
  // Every other run gets input: each script reads its own or none.
  Script("id.sh", "IFS= read -r v; i=0; while [ $i -lt 50 ]; do echo \"$1$v\"; i=$((i+1)); done; cat\n");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<std::string> outs(8);
  auto input = [](int t) { return t % 2 == 1 ? "in" + std::to_string(t) + "\n" : std::string(); };
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { outs[t] = Run("id.sh", {std::to_string(t)}, Context::Background(), input(t)).value; });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    std::string want;
    // Run 3 gets "in3" and must print "3in3" fifty times; run 2 gets nothing and prints "2". The
    // final cat would expose input left over from another run.
    std::string line = input(t);
    if (!line.empty()) line.pop_back();
    for (int i = 0; i < 50; ++i) want += std::to_string(t) + line + "\n";
    EXPECT_EQ(outs[t], want) << t;
  }
}

// SIGKILL at random moments while a process replaces the state file or saves
// the agent list: afterwards the file is always one whole version, with its
// mode and owner. FL_KILLS sets the number of kills per file (default 200).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "core/config_manager.h"
#include "core/state_manager.h"
#include "pkg/jsonx/jsonx.h"

using namespace ferrolane;
using namespace ferrolane::core;

namespace {

constexpr uid_t kOwner = 4321;

// Big enough that a kill often lands inside a write.
DeviceMap Devices(std::int64_t gen) {
  DeviceMap m;
  for (int i = 0; i < 150; i++) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "AA:BB:CC:00:%02X:%02X", i / 256, i % 256);
    ActiveDevice d;
    d.MAC = core::MAC(mac);
    d.Credential = std::make_shared<AgentCredential>(AgentCredential{"key", "secret", "agent", "name"});
    d.ProxyConfig = std::make_shared<ProxyConfig>(ProxyConfig{"p" + std::to_string(i), "socks5", "10.0.0.1", 1080,
                                                              "user", "pass", gen, "", {}});
    d.LastSeenAt = gen;
    d.Slot = i;
    m.emplace(mac, std::move(d));
  }
  return m;
}

std::vector<AgentCredential> Agents(std::int64_t gen) {
  std::vector<AgentCredential> v;
  for (int i = 0; i < 150; i++) {
    v.push_back({"key-" + std::to_string(i), "secret-" + std::to_string(gen) + std::string(400, 's'), "agent-" + std::to_string(i),
                 "gen " + std::to_string(gen)});
  }
  return v;
}

const char* const kConfigHead = "# hand-written header\ngateway_name: gw\nallowed_agents:\n";
const char* const kConfigTail = "# after the list\nauto_provision: false\n";

// Small writes, like a slow flash chip: a kill lands inside the file's
// writing far more often than between files.
class SlowFileOps : public fs::FileOps {
 public:
  ssize_t Write(int fd, const void* buf, size_t n) override { return fs::FileOps::Write(fd, buf, n < 32 ? n : 32); }
};

// Whether the file is one whole version of what Write produces; "" if so.
using Check = std::function<std::string(const std::string& path)>;

std::string CheckState(const std::string& path) {
  auto [text, err] = fs::ReadFile(path);
  if (err) return err.Message();
  auto doc = jsonx::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.empty()) return "does not parse";
  std::int64_t gen = doc.begin().value().value("LastSeenAt", std::int64_t{-1});
  if (text != StateManager::Encode(Devices(gen))) return "not one whole version";
  return "";
}

std::string CheckConfig(const std::string& path) {
  auto [cfg, err] = LoadConfig(path);
  if (err) return err.Message();
  if (cfg.AllowedAgents.empty()) return "no agents";
  std::int64_t gen = std::atoll(cfg.AllowedAgents[0].AgentName.c_str() + 4);
  if (cfg.AllowedAgents != Agents(gen) || cfg.GatewayName != "gw") return "not one whole version";
  auto [text, readErr] = fs::ReadFile(path);
  if (text.rfind("# hand-written header\n", 0) != 0 || text.find(kConfigTail) == std::string::npos) {
    return "comments lost";
  }
  return "";
}

struct Figures {
  int kills = 0, inWrite = 0, corrupt = 0;
  int leftovers = 0;  // temporary files of killed writers; harmless, but they take space
};

// Runs in a child of its own: forks writers that loop over write(gen) and
// kills each at a random moment, then checks the file.
Figures Campaign(int kills, const std::string& path, const std::function<void(std::int64_t)>& write,
                 const Check& check) {
  auto* writing = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::mt19937 rng(std::random_device{}());
  // Kills spread over the first three writes of each writer, whatever one costs.
  auto start = std::chrono::steady_clock::now();
  write(1);
  auto one = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::uniform_int_distribution<long> delay(0, 3 * one.count() + 100);
  Figures f;
  std::int64_t gen = 2;
  for (; f.kills < kills; f.kills++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (std::int64_t g = gen;; g++) {
        writing->store(1);
        write(g);
        writing->store(0);
      }
    }
    ::usleep(static_cast<useconds_t>(delay(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    f.inWrite += writing->exchange(0);
    gen += 1000;
    struct stat st {};
    std::string why = check(path);
    if (why.empty() && ::stat(path.c_str(), &st) != 0) why = "gone";
    if (why.empty() && (st.st_mode & 07777) != 0600) why = "mode " + std::to_string(st.st_mode & 07777);
    if (why.empty() && st.st_uid != kOwner) why = "owner " + std::to_string(st.st_uid);
    if (!why.empty()) {
      f.corrupt++;
      std::fprintf(stderr, "kill %d: %s\n", f.kills, why.c_str());
    }
  }
  const std::string dir = path.substr(0, path.rfind('/'));
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    f.leftovers += e.path().filename().string().find(".tmp-") != std::string::npos;
  }
  return f;
}

// The campaign in a child with a private mount namespace and a tmpfs of its
// own; the figures come back through the exit status and stdout.
void RunIsolated(const char* what, const std::function<Figures(const std::string& dir)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    char tmpl[] = "/tmp/fl-crash-XXXXXX";
    if (!::mkdtemp(tmpl) || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tmpl, "tmpfs", 0, "size=64m") != 0) {
      std::perror("private namespace");
      _exit(77);
    }
    Figures f = body(tmpl);
    std::printf("%s: kills %d (%d during a write), corrupt %d, temporary files left %d\n", what, f.kills, f.inWrite,
                f.corrupt, f.leftovers);
    std::fflush(stdout);
    ::umount(tmpl);
    ::rmdir(tmpl);
    _exit(f.corrupt == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << what << ": corrupt files (see stderr)";
}

int Kills() {
  const char* env = std::getenv("FL_KILLS");
  return env && std::atoi(env) > 0 ? std::atoi(env) : 200;
}

TEST(CrashConsistency, StateFileUnderSigkill) {
  RunIsolated("state file", [](const std::string& dir) {
    static SlowFileOps slow;
    auto sm = NewStateManager(dir + "/state.json", slow);
    sm->Persist(Devices(0));
    ::chown(sm->PersistPath().c_str(), kOwner, kOwner);
    return Campaign(Kills(), sm->PersistPath(), [&](std::int64_t g) { sm->Persist(Devices(g)); }, CheckState);
  });
}

TEST(CrashConsistency, AgentListSaveUnderSigkill) {
  RunIsolated("agent-list save", [](const std::string& dir) {
    const std::string path = dir + "/config.yaml";
    std::string text = kConfigHead;
    text += "    - {api_key: k, api_secret: s, agent_id: a, agent_name: gen 0}\n";
    text += kConfigTail;
    fs::WriteFileAtomic(path, text);
    ::chown(path.c_str(), kOwner, kOwner);
    static SlowFileOps slow;
    auto cm = std::make_unique<ConfigManager>(path, slow);
    cm->Load();
    cm->ReplaceAllAgents(Agents(0));
    cm->Save();
    return Campaign(
        Kills(), path,
        [&](std::int64_t g) {
          cm->ReplaceAllAgents(Agents(g));
          cm->Save();
        },
        CheckConfig);
  });
}

}  // namespace

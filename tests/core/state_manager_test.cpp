#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/state_manager.h"
#include "fakes/file_ops.h"
#include "support/files.h"

using namespace ferrolane;
using namespace ferrolane::core;
using ferrolane::testing::Exists;
using ferrolane::testing::ReadFile;
using ferrolane::testing::TempDir;
using ferrolane::testing::WriteFile;

namespace {

ActiveDevice Device(const std::string& mac, const std::string& proxyID, std::int64_t slot) {
  ActiveDevice d;
  d.MAC = core::MAC(mac);
  d.Credential = std::make_shared<AgentCredential>(AgentCredential{"key", "sec<&>", "agent", ""});
  if (!proxyID.empty()) {
    d.ProxyConfig = std::make_shared<ProxyConfig>(
        ProxyConfig{proxyID, "socks5", "10.0.0.1", 1080, "u", "p", 99, "", ProxyLocation{"GD", "SZ", ""}});
  }
  d.LastSeenAt = 1700000000;
  d.Renewing = true;
  d.Slot = slot;
  d.MarkID = slot + 1;
  d.RedsocksPort = 12301 + slot;
  return d;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat fails, the
// zeroed struct gives 0, which matches no mode expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A path whose text starts with "/etc" maps to /tmp/ferrolane plus the bare file name; for the
// others a tmp directory goes beside the file, after the path is cleaned. PersistPath keeps the
// text as given: "./data//s.json" stays so, while its temporary path is "data/tmp/s.json".
TEST(StateManager, PathDerivation) {
  struct Case {
    std::string path, tmp;
  } cases[] = {
      {"/etc/ferrolane/state.json", "/tmp/ferrolane/state.json"},
      {"/etc/other/deep/s.json", "/tmp/ferrolane/s.json"},
      {"/etc/s.json", "/tmp/ferrolane/s.json"},
      {"/etcetera/s.json", "/tmp/ferrolane/s.json"},  // the test is on the text's first four characters
      {"/var/lib/fl/state.json", "/var/lib/fl/tmp/state.json"},
      {"/var//lib/./fl/state.json", "/var/lib/fl/tmp/state.json"},
      {"/s.json", "/tmp/s.json"},
      {"state.json", "tmp/state.json"},
      {"./data//s.json", "data/tmp/s.json"},
      {"../s.json", "../tmp/s.json"},
  };
  for (const auto& c : cases) {
    auto sm = NewStateManager(c.path);
    EXPECT_EQ(sm->TmpPath(), c.tmp) << c.path;
    EXPECT_EQ(sm->PersistPath(), c.path) << c.path;
  }
}

TEST(StateManager, FileFormat) {
  TempDir dir;
  auto sm = NewStateManager(dir.path + "/nested/deeper/state.json");
  EXPECT_EQ(StateManager::Encode({}), "{}");

  DeviceMap devices;
  devices["BB:00"] = Device("BB:00", "", 1);
  devices["AA:00"] = Device("AA:00", "p1", 0);
  ASSERT_TRUE(sm->Persist(devices).ok());
  // Compared byte for byte, so spacing and member order count. The missing proxy is written as
  // null and the empty agent_name stays, but the empty district and the unset self_keyed are left
  // out.
  const std::string want = R"({
  "AA:00": {
    "MAC": "AA:00",
    "Credential": {
      "api_key": "key",
      "api_secret": "sec\u003c\u0026\u003e",
      "agent_id": "agent",
      "agent_name": ""
    },
    "ProxyConfig": {
      "proxy_id": "p1",
      "protocol": "socks5",
      "server_ip": "10.0.0.1",
      "port": 1080,
      "user": "u",
      "pass": "p",
      "expire_at": 99,
      "location": {
        "province": "GD",
        "city": "SZ"
      }
    },
    "LastSeenAt": 1700000000,
    "Renewing": true,
    "slot": 0,
    "mark_id": 1,
    "redsocks_port": 12301
  },
  "BB:00": {
    "MAC": "BB:00",
    "Credential": {
      "api_key": "key",
      "api_secret": "sec\u003c\u0026\u003e",
      "agent_id": "agent",
      "agent_name": ""
    },
    "ProxyConfig": null,
    "LastSeenAt": 1700000000,
    "Renewing": true,
    "slot": 1,
    "mark_id": 2,
    "redsocks_port": 12302
  }
})";
  EXPECT_EQ(ReadFile(sm->PersistPath()), want);
  EXPECT_EQ(ModeOf(sm->PersistPath()), 0600u);
  EXPECT_EQ(ModeOf(dir.path + "/nested/deeper"), 0755u);
  EXPECT_FALSE(Exists(sm->PersistPath() + ".tmp"));

  // An empty map is still written: "{}" replaces the old devices and the file is not removed.
  ASSERT_TRUE(sm->Persist({}).ok());
  EXPECT_EQ(ReadFile(sm->PersistPath()), "{}");

  // A leftover temporary file of another mode does not widen the result.
  WriteFile(sm->PersistPath() + ".tmp", "junk");
  ::chmod((sm->PersistPath() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(sm->Persist(devices).ok());
  EXPECT_EQ(ModeOf(sm->PersistPath()), 0600u);
}

// Whatever step of a write fails, both copies keep their whole old content,
// mode and owner, and the failure reaches the caller.
TEST(StateManager, FailedWriteKeepsOldFile) {
  using Step = ferrolane::testing::FailingFileOps::Step;
  // Giving a file to another user takes root, so the owner checks are skipped for other users.
  const bool root = ::geteuid() == 0;
  for (Step step : {Step::Write, Step::ShortWrite, Step::Fsync, Step::Rename}) {
    TempDir dir;
    ferrolane::testing::FailingFileOps ops;
    auto sm = NewStateManager(dir.path + "/state.json", ops);
    DeviceMap one{{"AA:00", Device("AA:00", "p1", 0)}};
    ASSERT_TRUE(sm->Persist(one).ok());
    ASSERT_TRUE(sm->Flush(one).ok());
    if (root) {
      // A rename puts a new file in place of the old one, and that file would belong to root if
      // the writer did not carry the owner over.
      ASSERT_EQ(::chown(sm->PersistPath().c_str(), 4321, 4321), 0);
    }
    const std::string before = ReadFile(sm->PersistPath());
    // ShortWrite tears a file once per fake: Persist gets the half write, and Flush then fails at
    // its first Write.
    ops.fail = step;
    DeviceMap two{{"BB:00", Device("BB:00", "p2", 1)}};
    const std::string name = "step " + std::to_string(static_cast<int>(step));
    EXPECT_FALSE(sm->Persist(two).ok()) << name;
    EXPECT_FALSE(sm->Flush(two).ok()) << name;
    EXPECT_EQ(ReadFile(sm->PersistPath()), before) << name;
    EXPECT_EQ(ReadFile(sm->TmpPath()), before) << name;
    EXPECT_EQ(ModeOf(sm->PersistPath()), 0600u) << name;
    struct stat st {};
    ::stat(sm->PersistPath().c_str(), &st);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u) << name;
    }
    // The two entries are state.json and the tmp directory; a state.json.tmp left behind would
    // make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2) << name << ": leftovers";

    ops.fail = Step::None;  // the next write goes through, owner kept
    ASSERT_TRUE(sm->Persist(two).ok()) << name;
    EXPECT_EQ(ReadFile(sm->PersistPath()), StateManager::Encode(two)) << name;
    ::stat(sm->PersistPath().c_str(), &st);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u) << name;
    }
  }
}

// Load reports no error for a missing, empty or malformed copy: it goes on to the temporary one,
// and yields an empty map if that gives nothing either. A persisted copy that yields devices is
// removed, an unusable one stays, and the temporary file is there afterwards in both cases.
TEST(StateManager, LoadOrder) {
  const std::string persisted = StateManager::Encode({{"AA:00", Device("AA:00", "from-persist", 0)}});
  const std::string temporary = StateManager::Encode({{"aa:11", Device("aa:11", "from-tmp", 1)}});
  struct Case {
    const char* name;
    std::optional<std::string> persist, tmp;
    std::string wantKey;  // empty: nothing loaded
    // False also for the rows that never had a persisted file.
    bool persistKept;
  } cases[] = {
      {"persist wins and is used once", persisted, temporary, "AA:00", false},
      {"only tmp", std::nullopt, temporary, "aa:11", false},
      {"empty persist", "{}", temporary, "aa:11", true},
      {"invalid persist", "{not json", temporary, "aa:11", true},
      {"truncated persist", persisted.substr(0, persisted.size() / 2), temporary, "aa:11", true},
      {"wrong member type", R"({"AA:00": {"slot": "three"}})", temporary, "aa:11", true},
      {"not an object", "[1]", temporary, "aa:11", true},
      {"nothing", std::nullopt, std::nullopt, "", false},
      {"empty tmp", std::nullopt, "{}", "", false},
      {"both bad", "{}", "nope", "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto sm = NewStateManager(dir.path + "/state.json");
    if (c.persist) WriteFile(sm->PersistPath(), *c.persist);
    if (c.tmp) WriteFile(sm->TmpPath(), *c.tmp);
    auto [devices, err] = sm->Load();
    EXPECT_TRUE(err.ok()) << c.name;
    if (c.wantKey.empty()) {
      EXPECT_TRUE(devices.empty()) << c.name;
    } else {
      ASSERT_EQ(devices.size(), 1u) << c.name;
      EXPECT_EQ(devices.begin()->first, c.wantKey) << c.name;
    }
    EXPECT_EQ(Exists(sm->PersistPath()), c.persistKept) << c.name;
    if (c.tmp) {
      EXPECT_TRUE(Exists(sm->TmpPath())) << c.name;
    }
    // Killed before anything changed: the next start finds the same devices.
    if (!c.wantKey.empty()) {
      // A second manager plays the restart. In the first row the persisted file is gone by now and
      // the temporary one had held aa:11, so AA:00 is found again only if the first Load put it at
      // the temporary path.
      auto [again, againErr] = NewStateManager(dir.path + "/state.json")->Load();
      ASSERT_EQ(again.size(), 1u) << c.name;
      EXPECT_EQ(again.begin()->first, c.wantKey) << c.name;
    }
  }
}

// Only Flush runs, so Load has just the temporary copy to read. Optional members that FileFormat
// leaves empty are filled in here.
TEST(StateManager, RoundTripKeepsRecord) {
  TempDir dir;
  auto sm = NewStateManager(dir.path + "/state.json");
  ActiveDevice d = Device("AA:00", "p1", 4);
  d.ProxyConfig->PublicIP = "1.2.3.4";
  d.ProxyConfig->Location->District = "NS";
  // A made-up identity must still sign with its key after a restart.
  d.Credential->SelfKeyed = true;
  ASSERT_TRUE(sm->Flush({{"AA:00", d}}).ok());
  EXPECT_NE(ReadFile(sm->TmpPath()).find(R"("agent_name": "",
      "self_keyed": true
    },)"), std::string::npos);
  auto [devices, err] = sm->Load();
  ASSERT_EQ(devices.count("AA:00"), 1u);
  const ActiveDevice& got = devices["AA:00"];
  EXPECT_EQ(*got.Credential, *d.Credential);
  EXPECT_EQ(*got.ProxyConfig, *d.ProxyConfig);
  EXPECT_EQ(got.Slot, 4);
  EXPECT_EQ(got.MarkID, 5);
  EXPECT_EQ(got.RedsocksPort, 12305);
  EXPECT_TRUE(got.Renewing);
  EXPECT_EQ(ModeOf(sm->TmpPath()), 0600u);
}

}  // namespace

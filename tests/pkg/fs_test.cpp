/*
 * Checks atomic file replacement and the path helpers against a real temporary directory. The
 * fixture gives each test an empty directory and one target path, with helpers to write, read,
 * stat and count entries. Failures are injected through a replaceable set of file operations,
 * after which the old file has to be intact and no temporary file left. Other tests cover modes,
 * ownership, symbolic links, directory creation and the removal of leftovers. The path tests work
 * on strings and need no fixture.
 */
#include "pkg/fs/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/file_ops.h"
#include "pkg/fs/path.h"

using namespace ferrolane;
using ferrolane::testing::FailingFileOps;
namespace stdfs = std::filesystem;

namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/fl_fs_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl then
    // holds the real name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves symbolic links in the temporary directory, so that error messages can be compared
    // with dir as literal text.
    dir = stdfs::canonical(tmpl);
    path = dir + "/f.yaml";
  }
  void TearDown() override { stdfs::remove_all(dir); }

  void Put(const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    // The mode is set explicitly because the one given at creation is narrowed by the umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string Get() {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  struct stat Stat() {
    struct stat st {};
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. On
    // failure the zeroed struct is returned.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }
  // Counts every name in the directory, hidden ones included, which is how a stray temporary file
  // shows up.
  size_t Entries() { return std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()); }

  std::string dir, path;
};

TEST_F(AtomicWrite, FailureLeavesTheOldFileWholeAndSaysWhy) {
  // Giving a file to another owner normally needs root, so the ownership checks are skipped for
  // other users.
  const bool root = ::geteuid() == 0;
  struct Case {
    FailingFileOps::Step step;
    const char* prefix;
  } cases[] = {
      {FailingFileOps::Step::Write, "write "},
      {FailingFileOps::Step::ShortWrite, "write "},
      {FailingFileOps::Step::Fsync, "sync "},
      {FailingFileOps::Step::Rename, "rename "},
  };
  const std::string big(200000, 'x');  // more than one write call's worth
  // Each failing step runs both with and without an old file. With one, its text, mode and owner
  // must survive; without one, the directory must end up empty.
  for (const auto& c : cases) {
    for (bool existed : {true, false}) {
      std::string name = std::string(c.prefix) + (existed ? "over a file" : "no file before");
      // Clears what the previous round left; removing a path that does not exist is no error.
      stdfs::remove(path);
      if (existed) {
        Put("old: 1\n", 0640);
        if (root) {
          ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
        }
      }
      FailingFileOps ops;
      ops.fail = c.step;
      ops.err = ENOSPC;
      // The requested 0600 differs from the old file's 0640, so a mode changed too early would be
      // noticed.
      Error err = fs::WriteFileAtomic(path, big, {.mode = 0600, .keepMode = true, .ops = &ops});
      ASSERT_FALSE(err.ok()) << name;
      // rfind with position 0 matches at the start alone, so this is a prefix test. The message
      // must name the step and the temporary file, whose random ending is not compared.
      EXPECT_EQ(err.Message().rfind(c.prefix + dir + "/.f.yaml.tmp-", 0), 0u) << name << ": " << err.Message();
      EXPECT_NE(err.Message().find(std::strerror(ENOSPC)), std::string::npos) << name;
      EXPECT_EQ(Entries(), existed ? 1u : 0u) << name << ": temporary file left behind";
      if (!existed) continue;
      EXPECT_EQ(Get(), "old: 1\n") << name;
      struct stat st = Stat();
      EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
      if (root) {
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 4322u) << name;
      }
    }
  }
}

TEST_F(AtomicWrite, ModeOwnerAndLinks) {
  struct Case {
    const char* name;
    bool existed;
    bool keepMode;
    mode_t want;
  } cases[] = {
      {"new file gets the mode", false, true, 0600},
      {"existing file keeps its mode", true, true, 0644},
      {"mode forced over an existing file", true, false, 0600},
  };
  // The wanted modes tell the cases apart: 0644 can only come from the old file and 0600 only from
  // the options.
  for (const auto& c : cases) {
    stdfs::remove(path);
    if (c.existed) Put("old", 0644);
    ASSERT_TRUE(fs::WriteFileAtomic(path, "new", {.mode = 0600, .keepMode = c.keepMode}).ok()) << c.name;
    EXPECT_EQ(Get(), "new") << c.name;
    EXPECT_EQ(Stat().st_mode & 07777, c.want) << c.name;
    // One entry means the temporary file became the target and nothing else remains.
    EXPECT_EQ(Entries(), 1u) << c.name;
  }

  // Uses the file left by the last case. The new content arrives in a new file, so the owner has
  // to be carried over to it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ASSERT_TRUE(fs::WriteFileAtomic(path, "again").ok());
    EXPECT_EQ(Stat().st_uid, 4321u);
    EXPECT_EQ(Stat().st_gid, 4322u);
  }

  // Through a symbolic link the target is replaced and the link stays.
  const std::string link = dir + "/link";
  stdfs::create_symlink(path, link);
  ASSERT_TRUE(fs::WriteFileAtomic(link, "via link").ok());
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(Get(), "via link");
}

TEST_F(AtomicWrite, ReadAndMakeDirectories) {
  auto [text, err] = fs::ReadFile(path);
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  EXPECT_EQ(err.Message().rfind("open " + path + ": ", 0), 0u);

  const std::string deep = dir + "/a/b/c";
  // Creates three levels at once. The middle one is checked to show that parents get the mode too;
  // 0750 loses nothing to a umask of 022.
  ASSERT_TRUE(fs::MkdirAll(deep, 0750).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_TRUE(fs::WriteFileAtomic(deep + "/f", "").ok());
  EXPECT_EQ(fs::ReadFile(deep + "/f").value, "");
  // A file where a directory should be is an error, not a success.
  EXPECT_FALSE(fs::MkdirAll(deep + "/f/g").ok());
}

// A leftover is a dot, the target's name, .tmp- and exactly six characters. Of the six names two
// match; the others have five characters, another target, no leading dot or an extra ending.
TEST_F(AtomicWrite, LeftoversOfKilledWritersGoOthersStay) {
  Put("old", 0600);
  for (const char* name : {".f.yaml.tmp-Ab12Cd", ".f.yaml.tmp-zzzzzz", ".f.yaml.tmp-short", ".g.yaml.tmp-Ab12Cd",
                           "f.yaml.tmp-Ab12Cd", ".f.yaml.tmp-Ab12Cd.bak"}) {
    std::ofstream(dir + "/" + name) << "secret";
  }
  EXPECT_EQ(fs::RemoveLeftovers(path), 2);
  EXPECT_FALSE(stdfs::exists(dir + "/.f.yaml.tmp-Ab12Cd"));
  EXPECT_TRUE(stdfs::exists(dir + "/.f.yaml.tmp-short"));
  EXPECT_TRUE(stdfs::exists(dir + "/.g.yaml.tmp-Ab12Cd"));
  EXPECT_TRUE(stdfs::exists(dir + "/f.yaml.tmp-Ab12Cd"));
  EXPECT_TRUE(stdfs::exists(dir + "/.f.yaml.tmp-Ab12Cd.bak"));
  EXPECT_EQ(Get(), "old");
  // A directory that does not exist counts as nothing to remove.
  EXPECT_EQ(fs::RemoveLeftovers(dir + "/missing/f"), 0);
}

TEST(Paths, CleanDirBaseJoin) {
  // The directory part is whatever precedes the last slash, then cleaned. So a/b/ has the
  // directory a/b but the base b, while /../x cannot climb above the root and becomes /x.
  struct Case {
    std::string path, clean, dir, base;
  } cases[] = {
      {"/etc/ferrolane/state.json", "/etc/ferrolane/state.json", "/etc/ferrolane", "state.json"},
      {"/var//lib/./fl/../fl/s.json", "/var/lib/fl/s.json", "/var/lib/fl", "s.json"},
      {"state.json", "state.json", ".", "state.json"},
      {"/s.json", "/s.json", "/", "s.json"},
      {"a/b/", "a/b", "a/b", "b"},
      {"../x", "../x", "..", "x"},
      {"/../x", "/x", "/", "x"},
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::CleanPath(c.path), c.clean);
    EXPECT_EQ(fs::DirOf(c.path), c.dir);
    EXPECT_EQ(fs::BaseOf(c.path), c.base);
  }
  // An empty part adds no slash, so joining it with a relative path does not make the result
  // absolute.
  EXPECT_EQ(fs::JoinPath("/var/lib/", "tmp"), "/var/lib/tmp");
  EXPECT_EQ(fs::JoinPath("", "a//b"), "a/b");
  EXPECT_EQ(fs::JoinPath("a", ""), "a");
}

}  // namespace

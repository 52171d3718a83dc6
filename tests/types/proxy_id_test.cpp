// Proxy IDs name the instances' files on the router: the daemon and the
// router scripts must take exactly the same ones.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/types.h"

namespace {

// What the scripts' is_proxy_id says of each ID under the shell at sh (argv
// given whole), one character per ID: 1 taken, 0 refused.
std::string ShellVerdicts(const std::vector<const char*>& sh, const std::vector<std::string>& ids) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const std::string lib = std::string(FL_SOURCE_DIR) + "/scripts/router/lib.sh";
  std::vector<const char*> argv(sh);
  argv.push_back("-c");
  argv.push_back(". \"$0\"; for id; do if is_proxy_id \"$id\"; then printf 1; else printf 0; fi; done");
  argv.push_back(lib.c_str());
  for (const auto& id : ids) argv.push_back(id.c_str());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(ProxyID, TheDaemonAndTheScriptsTakeTheSameIDs) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"px-fb23e1dbdc73800b", true},
      {"a", true},
      {"A.b_C-9", true},
      {"x.", true},
      {"x..y", true},
      {"_x", true},
      {std::string(128, 'p'), true},
      {std::string(129, 'p'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"-x", false},
      {"a/b", false},
      {"../relay-1", false},
      {"a b", false},
      {"a\nb", false},
      {"a\tb", false},
      {"x*", false},
      {"$(id)", false},
      {"p\xc3\xa9", false},  // a letter outside ASCII
      {"p\xff", false},      // not UTF-8
  };
  std::vector<std::string> ids;
  std::string want;
  for (const auto& tc : cases) {
    EXPECT_EQ(ferrolane::core::IsProxyID(tc.id), tc.ok) << tc.id;
    ids.push_back(tc.id);
    want += tc.ok ? '1' : '0';
  }
  EXPECT_FALSE(ferrolane::core::IsProxyID(std::string("a\0b", 3))) << "a NUL, which no argument can hold";

  std::vector<std::vector<const char*>> shells = {{"/bin/sh"}};
  if (::access("/bin/busybox", X_OK) == 0) shells.push_back({"/bin/busybox", "ash"});
  for (const auto& sh : shells) {
    const std::string got = ShellVerdicts(sh, ids);
    ASSERT_EQ(got.size(), want.size()) << sh.back();
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << sh.back() << ": " << ids[i];
  }
}

}  // namespace

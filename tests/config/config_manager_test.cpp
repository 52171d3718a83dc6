/*
 * Drives ConfigManager through its whole cycle: load a YAML file, edit the agent list in memory,
 * save, and read the result back with LoadConfig. Save works on the text that is on disk at that
 * moment, not on the text that was loaded, so several tests write a different file between Load
 * and Save. The fixture gives each test its own directory and a single path_, which Loaded, Spit
 * and Save all share, so the order of these calls decides what a check sees.
 */
#include "core/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace ferrolane::core;
using ferrolane::Error;
namespace fs = std::filesystem;

namespace {

// File names are appended directly, so the trailing slash is needed.
const std::string kTestdata = std::string(FL_SOURCE_DIR) + "/tests/config/testdata/";

// Reads in binary so that line breaks are compared as they are. A file that cannot be opened gives
// an empty string, so a missing expected file shows up as a mismatch and not as an error of its
// own.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// text is in the file before the next call reads it.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ConfigManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "/fl_cfgmgr_XXXXXX";
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
    // buffer and why tmpl holds the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.yaml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A manager whose record came from a file with the given text.
  std::unique_ptr<ConfigManager> Loaded(const std::string& text) {
    // Overwrites path_, so a second call within one test discards the file an earlier manager
    // saved there.
    Spit(path_, text);
    auto m = NewConfigManager(path_);
    auto [cfg, err] = m->Load();
    EXPECT_FALSE(err) << err.Message();
    return m;
  }

  std::string dir_, path_;
};

// The ID a1 occurs twice, in the first and third entries, to tell an update, which changes the
// first match, from a delete, which removes both.
const char* kSmall =
    "gateway_name: gw\n"
    "allowed_agents:\n"
    "    - {api_key: k1, api_secret: s1, agent_id: a1, agent_name: n1}\n"
    "    - {api_key: k2, api_secret: s2, agent_id: a2, agent_name: n2}\n"
    "    - {api_key: k3, api_secret: s3, agent_id: a1, agent_name: n3}\n";

}  // namespace

TEST_F(ConfigManagerTest, WithoutARecordEverythingFails) {
  auto m = NewConfigManager(path_);
  EXPECT_EQ(m->Path(), path_);
  // No record is reported as nullopt, which callers can tell apart from an empty list.
  EXPECT_EQ(m->GetAgents(), std::nullopt);
  EXPECT_EQ(m->AddOrUpdateAgent("k", "s", "a", "n").Message(), "config not loaded");
  EXPECT_EQ(m->DeleteAgent("a").Message(), "config not loaded");
  EXPECT_EQ(m->ReplaceAllAgents({{"k", "s", "a", "n"}}).Message(), "config not loaded");
  EXPECT_EQ(m->Save().Message(), "config not loaded");
  // A failed load leaves it without a record.
  auto [cfg, err] = m->Load();
  // rfind with position 0 can match only at the start, so comparing with 0 tests for a prefix. The
  // rest of the message is left open.
  EXPECT_EQ(err.Message().rfind("read config file: ", 0), 0u);
  EXPECT_EQ(cfg, nullptr);
  EXPECT_EQ(m->GetAgents(), std::nullopt);
}

TEST_F(ConfigManagerTest, EditsChangeTheListInMemory) {
  auto m = Loaded(kSmall);
  ASSERT_TRUE(m->AddOrUpdateAgent("K1", "S1", "a1", "N1").ok());  // first a1 only, in place
  ASSERT_TRUE(m->AddOrUpdateAgent("k4", "s4", "a4", "").ok());    // appended
  EXPECT_EQ(*m->GetAgents(), (std::vector<AgentCredential>{{"K1", "S1", "a1", "N1"},
                                                           {"k2", "s2", "a2", "n2"},
                                                           {"k3", "s3", "a1", "n3"},
                                                           {"k4", "s4", "a4", ""}}));

  EXPECT_EQ(m->DeleteAgent("zz").Message(), "agent zz not found");
  ASSERT_TRUE(m->DeleteAgent("a1").ok());  // both entries with a1
  EXPECT_EQ(*m->GetAgents(), (std::vector<AgentCredential>{{"k2", "s2", "a2", "n2"}, {"k4", "s4", "a4", ""}}));
  ASSERT_TRUE(m->DeleteAgent("a4").ok());
  // Of four entries, deleting a1 took two and deleting a4 took one, so a2 is the last. The refusal
  // must leave it in place, as the size check confirms.
  EXPECT_EQ(m->DeleteAgent("a2").Message(), "cannot delete the last remaining allowed_agent");
  EXPECT_EQ(m->GetAgents()->size(), 1u);

  EXPECT_EQ(m->ReplaceAllAgents({}).Message(), "cannot delete all allowed_agents, at least one is required");
  EXPECT_EQ(m->GetAgents()->size(), 1u);
  // Two identical entries are accepted: the replacement does not check that IDs are unique, and it
  // keeps the order given.
  std::vector<AgentCredential> dup{{"k", "s", "x", ""}, {"k", "s", "x", ""}};
  ASSERT_TRUE(m->ReplaceAllAgents(dup).ok());
  EXPECT_EQ(*m->GetAgents(), dup);

  // The record handed out by Load is the one edited; a new Load discards edits.
  auto [cfg, err] = m->Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg->AllowedAgents.size(), 3u);
  EXPECT_EQ(m->GetAgents()->size(), 3u);
}

// Saved files compared byte for byte with the expected ones in testdata.
// FL_UPDATE_TESTDATA=1 rewrites the expected files instead.
TEST_F(ConfigManagerTest, SaveWritesTheExpectedFile) {
  // Strings that would change meaning if written without care: some read as numbers, booleans or
  // null when unquoted, others hold YAML indicators, line breaks or outer spaces. All must come
  // back as the same strings.
  std::vector<AgentCredential> tricky = {
      {"123", "true", "~", "0x1F"},
      {"1e3", "no", "Yes", "null"},
      {"it's \"quoted\"", "key: value # not a comment", "- dash", " leading and trailing "},
      {"line one\nline two\n", "no final break\nsecond", "\n starts with a break", "trailing breaks\n\n"},
      {"Wi-Fi: 中文 ключ", "tab\there", "#hash", "1:20"},
      {"", "@at", "[flow]", "{map}"},
      {"a: b", "#x", "it's: x", "&anchor"},
      {" lead", "R&D <lab>", "a, b", "?q"},
  };
  struct Case {
    const char* name;
    const char* input;
    std::vector<AgentCredential> agents;
    const char* want;
  } cases[] = {
      {"comments and keys after the list", "commented.yaml",
       {{"key-1", "secret-1", "agent-1", "Front desk"}, {"key-3", "secret-3", "agent-3", ""}},
       "commented_saved.yaml"},
      {"no allowed_agents key", "no_agents.yaml", {{"k", "s", "id", "Lab agent"}}, "no_agents_saved.yaml"},
      {"two-space file", "two_space.yaml", {{"new", "new-secret", "a1", "New"}}, "two_space_saved.yaml"},
      {"tricky values", "tricky_in.yaml", tricky, "tricky_saved.yaml"},
      {"comment after the list, then a blank line", "parted_comment.yaml", {{"k", "s", "id", "Lab agent"}},
       "parted_comment_saved.yaml"},
      {"comment after the list, no blank line", "joined_comment.yaml", {{"k", "s", "id", "Lab agent"}},
       "joined_comment_saved.yaml"},
      {"comment closing another list of mappings", "trailing_comment_in_list.yaml", {{"k", "s", "id", "Lab agent"}},
       "trailing_comment_in_list_saved.yaml"},
      {"comments at the lists' indentation", "list_indent_comment.yaml", {{"k", "s", "id", "Lab agent"}},
       "list_indent_comment_saved.yaml"},
  };
  bool update = std::getenv("FL_UPDATE_TESTDATA") != nullptr;
  for (const auto& c : cases) {
    std::string in = Slurp(kTestdata + c.input);
    std::string text = in;
    // A file without the key cannot load; the key is added to it by hand after loading.
    auto m = Loaded(std::string(c.input) == "no_agents.yaml" ? std::string(kSmall) : in);
    // Puts the real input back before saving. For no_agents.yaml the manager was loaded from
    // kSmall, and without this line Save would edit that text instead.
    Spit(path_, in);
    ASSERT_TRUE(m->ReplaceAllAgents(c.agents).ok()) << c.name;
    Error err = m->Save();
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    std::string got = Slurp(path_);
    // In update mode the comparison below checks a file just written from the same text, so it
    // cannot fail; changed expected files have to be read by hand. The reload that follows still
    // tests the result.
    if (update) Spit(kTestdata + c.want, got);
    EXPECT_EQ(got, Slurp(kTestdata + c.want)) << c.name;

    // A second check that does not depend on the expected file: the saved text must parse and give
    // back exactly the agents that were set.
    auto [cfg, loadErr] = LoadConfig(path_);
    ASSERT_FALSE(loadErr) << c.name << ": " << loadErr.Message();
    EXPECT_EQ(cfg.AllowedAgents, c.agents) << c.name;
  }
}

TEST_F(ConfigManagerTest, FailedSaveLeavesTheFileUntouched) {
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"invalid by hand", Slurp(kTestdata + "invalid.yaml"),
       "failed to parse config AST: line 4, column 17: did not find expected ',' or ']'"},
      {"top level is a list", "- a\n- b\n", "failed to parse config AST: the top level of the file is a list"},
  };
  for (const auto& c : cases) {
    // The manager first loads a good file, so it holds a record and the error can come only from
    // the text Save finds on disk.
    auto m = Loaded(kSmall);
    Spit(path_, c.text);
    Error err = m->Save();
    // Only the beginning is compared, up to the length of the wanted text, so a message may carry
    // more detail after it.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << c.name << ": " << err.Message();
    EXPECT_EQ(Slurp(path_), c.text) << c.name;
  }

  auto m = Loaded(kSmall);
  fs::remove(path_);
  EXPECT_EQ(m->Save().Message().rfind("failed to read original config for saving: open ", 0), 0u);
  // Save does not create a missing file anew from the record in memory.
  EXPECT_FALSE(fs::exists(path_));

  // Text that YAML cannot carry is refused before anything is written.
  ASSERT_TRUE(m->AddOrUpdateAgent("bad\xff", "s", "a9", "").ok());
  // The file was removed above, and Save has to get past reading it to reach the step tested here.
  Spit(path_, kSmall);
  EXPECT_EQ(m->Save().Message().rfind("failed to marshal allowed_agents: ", 0), 0u);
  EXPECT_EQ(Slurp(path_), kSmall);
}

TEST_F(ConfigManagerTest, SaveKeepsModeAndLinksAndFillsAnEmptiedFile) {
  auto m = Loaded(kSmall);
  // The mode is set after loading, because Loaded creates the file with default permissions.
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  ASSERT_FALSE(m->Save());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Through a symbolic link the target is replaced and the link stays.
  std::string link = dir_ + "/link.yaml";
  fs::create_symlink(path_, link);
  auto viaLink = NewConfigManager(link);
  ASSERT_FALSE(viaLink->Load().err);
  // This edit lives in the second manager only; m keeps the list from its own load.
  ASSERT_TRUE(viaLink->AddOrUpdateAgent("k9", "s9", "a9", "").ok());
  ASSERT_FALSE(viaLink->Save());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(Slurp(path_).find("agent_id: a9"), std::string::npos);

  // Emptied by hand: the list is written into it rather than lost.
  Spit(path_, "# emptied\n");
  // The file now has no allowed_agents key at all. Save adds the list after the remaining comment,
  // starting with k1 from the record m still holds.
  ASSERT_FALSE(m->Save());
  EXPECT_EQ(Slurp(path_).rfind("# emptied\nallowed_agents:\n    - api_key: k1\n", 0), 0u) << Slurp(path_);
  // Looks through the directory after all three saves, the one through the link included, since
  // each must have cleaned up after itself.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "temporary file left behind";
  }
}

// The anchor sits on the entry that is being replaced. An alias left as it was would point to an
// anchor that no longer exists and the file would not load, so the old value is written out where
// the alias stood.
TEST_F(ConfigManagerTest, AliasIntoTheOldListKeepsItsValue) {
  auto m = Loaded(
      "allowed_agents:\n"
      "    - &first {api_key: k1, api_secret: s1, agent_id: a1, agent_name: n1}\n"
      "backup: *first\n");
  ASSERT_TRUE(m->ReplaceAllAgents({{"k2", "s2", "a2", "n2"}}).ok());
  ASSERT_FALSE(m->Save());
  EXPECT_EQ(Slurp(path_),
            "allowed_agents:\n"
            "    - api_key: k2\n      api_secret: s2\n      agent_id: a2\n      agent_name: n2\n"
            "backup: {api_key: k1, api_secret: s1, agent_id: a1, agent_name: n1}\n");
}

// Random hostile agent lists survive a save and a load unchanged, and so do
// the other keys of the file.
TEST_F(ConfigManagerTest, SavedAgentsReadBackExactly) {
  // Fragments that are awkward alone or when joined: indicators, words that read as other types,
  // control characters, document markers and several kinds of line break. The pair \r\n must come
  // back as two characters, not folded into one.
  const std::vector<std::string> pieces = {
      "a",  "Z", "0",    " ",    "\t",   "\n",   "\r\n", ":",     ": ",    "#",  " #",   "-",  "'",
      "\"", "\\", ",",   "[",    "]",    "{",    "}",    "&",     "*",     "!",  "|",    ">",  "%",
      "@",  "`", "?",    "~",    "é",    "中",   "\xF0\x9F\x98\x80", "\x01", "\x7F", "\xC2\x85",
      "\xE2\x80\xA8", "123", "true", "No", "y", "0x1F", "0o7", "1e3", ".inf", "1:20", "null", "<<", "---", "..."};
  std::string base = Slurp(kTestdata + "commented.yaml");
  auto [before, err] = LoadConfig(kTestdata + "commented.yaml");
  ASSERT_FALSE(err);
  // With a fixed seed mt19937 gives the same sequence on every platform, so a failing round can be
  // repeated.
  std::mt19937 rng(424242);
  auto text = [&] {
    std::string s;
    // Draws 0 to 5 pieces, so empty strings occur as well.
    for (int n = static_cast<int>(rng() % 6); n > 0; n--) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 50; round++) {
    // Each round starts again from the commented file, so no round builds on what an earlier one
    // saved.
    auto m = Loaded(base);
    // One to four agents, never none, because ReplaceAllAgents refuses an empty list.
    std::vector<AgentCredential> agents(1 + rng() % 4);
    for (auto& a : agents) a = {text(), text(), text(), text()};
    ASSERT_TRUE(m->ReplaceAllAgents(agents).ok());
    Error saveErr = m->Save();
    ASSERT_FALSE(saveErr) << saveErr.Message();
    auto [after, loadErr] = LoadConfig(path_);
    ASSERT_FALSE(loadErr) << loadErr.Message() << "\n" << Slurp(path_);
    ASSERT_EQ(after.AllowedAgents, agents) << Slurp(path_);
    after.AllowedAgents = before.AllowedAgents;
    // The values to compare with come from the untouched testdata file, so a save that damaged one
    // of these keys shows up here.
    EXPECT_EQ(after.Network.MaxDevices, before.Network.MaxDevices);
    EXPECT_EQ(after.GatewayName, before.GatewayName);
    EXPECT_EQ(after.WhitelistDomains, before.WhitelistDomains);
    EXPECT_EQ(after.Log.File, before.Log.File);
    EXPECT_EQ(after.AutoProvision, before.AutoProvision);
  }
}

// The file the package installs, edited the way an operator first edits it
// through the API: the placeholder agent replaced, a second one added. Every
// comment line survives, the trailing block of keys without effect included.
TEST_F(ConfigManagerTest, ExampleConfigurationKeepsItsCommentsThroughEdits) {
  const std::string original = Slurp(std::string(FL_SOURCE_DIR) + "/config.example.yaml");
  auto m = Loaded(original);
  // This edit counts on the example's single entry having the ID agent-1. With another ID the
  // entry would be appended, and the final list would hold three agents instead of two.
  ASSERT_FALSE(m->AddOrUpdateAgent("phone-key", "phone-secret", "agent-1", "Phone"));
  ASSERT_FALSE(m->AddOrUpdateAgent("laptop-key", "laptop-secret", "agent-2", ""));
  ASSERT_FALSE(m->Save()) << "save";
  const std::string saved = Slurp(path_);

  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    auto hash = line.find('#');
    if (hash == std::string::npos) continue;
    // Only the text from the first # onward is looked for, anywhere in the saved file, so a change
    // of indentation or position passes. A # inside a value is treated like a comment here.
    EXPECT_NE(saved.find(line.substr(hash)), std::string::npos) << "lost: " << line;
  }
  EXPECT_EQ(saved.find("replace-with-the-agent"), std::string::npos);
  auto [cfg, err] = LoadConfig(path_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.AllowedAgents, (std::vector<AgentCredential>{{"phone-key", "phone-secret", "agent-1", "Phone"},
                                                             {"laptop-key", "laptop-secret", "agent-2", ""}}));
  // A key outside the agent list keeps the value that the example file gives it.
  EXPECT_EQ(cfg.Network.MaxDevices, 50);
}

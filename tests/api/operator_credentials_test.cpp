// Credential listing and editing: answers, the file after each edit, the
// authority's hot reload, and masked secrets.
#include <sys/stat.h>

#include "operator_fixture.h"

namespace ferrolane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using AC = core::AgentCredential;

// Edits the agent credentials over HTTP and compares the places that must agree afterwards: the
// answer, the configuration manager, the file on disk and the authority that judges keys. A
// successful edit has to reach the file and the authority without a restart, and a refused or
// failed one has to leave both as they were. Each test calls Start first, which writes the
// starting file and builds the manager and the server anew. Call records every answer and TearDown
// searches them for secrets, so a test that brings its own secrets names them through UsesSecrets.
const std::string kEnvelopeHead = R"({"code":200,"message":")";
// Compared as text inside whole answers, so the order of the fields and the spacing count too.
const std::string kStartList =
    R"([{"api_key":"key-a","api_secret":"******","agent_id":"agent-a","agent_name":"Agent A"},)"
    R"({"api_key":"key-b","api_secret":"******","agent_id":"agent-b","agent_name":"Agent B"}])";
// The same two agents as in kOperatorConfig, with their secrets in clear. The two must be changed
// together.
const std::vector<AC> kStartAgents = {{"key-a", "secret-a", "agent-a", "Agent A"},
                                      {"key-b", "secret-b", "agent-b", "Agent B"}};

// Parses the file afresh instead of asking the manager, so it shows what a restart would load. A
// load error is recorded as a failure, but the test goes on with whatever was parsed.
std::vector<AC> FileAgents(const std::string& path) {
  auto [cfg, err] = core::LoadConfig(path);
  EXPECT_FALSE(err) << err.String();
  return cfg.AllowedAgents;
}

using CredentialsTest = OperatorTest;

TEST_F(CredentialsTest, ListingsMaskSecretsAndShowDynamicAgents) {
  Start();
  Reply a = Call("GET", "/config/agents");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  // The whole answer is compared, down to the final newline.
  EXPECT_EQ(a.body, kEnvelopeHead + "获取凭据列表成功\",\"result\":" + kStartList + ",\"success\":true}\n");

  a = Call("GET", "/auth_status");
  EXPECT_EQ(a.body, kEnvelopeHead + "获取凭证列表成功\",\"result\":{\"dynamic\":[],\"static\":" + kStartList +
                        "},\"success\":true}\n");

  // An agent the control centre vouches for at registration.
  UsesSecrets({"s-dyn-secret"});
  // This key is not in the configured list, so the agent ends up among the dynamic ones.
  a = Call("POST", "/register",
           R"({"api_key":"k-dyn","api_secret":"s-dyn-secret","agent_id":"dyn-1","mac":"aa:00:00:00:00:09"})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = Call("GET", "/auth_status");
  // The request gave no agent name; "Dynamic-Agent" is filled in by the server.
  EXPECT_EQ(a.json()["result"]["dynamic"],
            jsonx::json::parse(
                R"([{"api_key":"k-dyn","api_secret":"******","agent_id":"dyn-1","agent_name":"Dynamic-Agent"}])"));
  // The vouched-for agent must not slip into the configured list, which still has its two entries.
  EXPECT_EQ(a.json()["result"]["static"].size(), 2u);
}

TEST_F(CredentialsTest, SecretMasks) {
  Start();
  // 18 characters, long enough to show its end. The 5 characters of "short" get the fixed mask, as
  // do secrets of 8 and 12 characters in the listing test.
  UsesSecrets({"0123456789abcdefXY"});
  ASSERT_EQ(Call("PUT", "/config/agents",
                 R"([{"api_key":"k1","api_secret":"0123456789abcdefXY","agent_id":"a1"},)"
                 R"({"api_key":"k2","api_secret":"short","agent_id":"a2"}])")
                .status,
            200);
  auto list = Call("GET", "/config/agents").json()["result"];
  EXPECT_EQ(list[0]["api_secret"], "****XY");  // long: the last two characters only
  EXPECT_EQ(list[1]["api_secret"], "******");  // short: a fixed mask
}

TEST_F(CredentialsTest, RefusedRequestsChangeNothing) {
  Start();
  struct Case {
    std::string method, path, body;
    int status;
    // Only the beginning is compared, because what follows "bad request: " is the detail of the
    // particular error.
    std::string text;  // the answer's beginning
  } cases[] = {
      {"PUT", "/config/agents", "[]", 400, "agents list cannot be empty\n"},
      {"PUT", "/config/agents", "null", 400, "agents list cannot be empty\n"},
      {"PUT", "/config/agents", "", 400, "bad request: "},
      {"PUT", "/config/agents", "[{", 400, "bad request: "},
      {"PUT", "/config/agents", R"({"api_key":"k"})", 400, "bad request: "},
      {"PUT", "/config/agents", "[1]", 400, "bad request: "},
      {"PUT", "/config/agents", R"([{"api_key":5}])", 400, "bad request: "},
      {"POST", "/config/agents", "{", 400, "bad request: "},
      {"POST", "/config/agents", "[]", 400, "bad request: "},
      {"POST", "/config/agents", R"({"api_key":"k","api_secret":"s"})", 400,
       "missing required fields (api_key, api_secret, agent_id)\n"},
      {"POST", "/config/agents", R"({"api_secret":"s","agent_id":"x"})", 400,
       "missing required fields (api_key, api_secret, agent_id)\n"},
      {"POST", "/config/agents", R"({"api_key":"k","agent_id":"x"})", 400,
       "missing required fields (api_key, api_secret, agent_id)\n"},
      {"POST", "/config/agents", "null", 400, "missing required fields (api_key, api_secret, agent_id)\n"},
      {"DELETE", "/config/agents", "", 400, "missing agent_id in query\n"},
      {"DELETE", "/config/agents?agent_id=", "", 400, "missing agent_id in query\n"},
      {"DELETE", "/config/agents?agent_id=ghost", "", 400, "delete failed: agent ghost not found\n"},
      {"PATCH", "/config/agents", "[]", 405, "method not allowed\n"},
      {"PATCH", "/auth_status", "", 405, "method not allowed\n"},
      {"POST", "/auth_status", "{}", 405, "method not allowed\n"},
  };
  // Taken as raw text, so that even a rewrite with the same agents but another layout would be
  // noticed.
  const std::string before = ReadFile(configPath);
  for (const auto& tc : cases) {
    Reply a = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.path << " " << tc.body;
    EXPECT_EQ(a.body.substr(0, tc.text.size()), tc.text) << tc.method << " " << tc.path << " " << tc.body;
    // Errors are plain text, unlike the JSON envelope of a successful answer.
    if (tc.status == 400) {
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    }
  }
  // The file, the manager and the authority are checked separately, since a refused edit could
  // have reached one and not the others.
  EXPECT_EQ(ReadFile(configPath), before);
  EXPECT_EQ(cm->GetAgents(), kStartAgents);
  EXPECT_EQ(server->auth.GetCredentials().first, kStartAgents);
}

TEST_F(CredentialsTest, PutReplacesTheListInFileAndAuthority) {
  Start();
  UsesSecrets({"s-new1", "s-new2"});
  // k2 is sent before k1 to prove that the order is kept. The second entry has no name, which
  // becomes an empty one, and an unknown field, which is ignored.
  Reply a = Call("PUT", "/config/agents",
                  R"([{"api_key":"k2","api_secret":"s-new2","agent_id":"n2","agent_name":"Two"},)"
                  R"({"api_key":"k1","api_secret":"s-new1","agent_id":"n1","extra":1}])");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kEnvelopeHead + "凭据批量替换并热重载成功\",\"success\":true}\n");

  const std::vector<AC> want = {{"k2", "s-new2", "n2", "Two"}, {"k1", "s-new1", "n1", ""}};
  auto listed = Call("GET", "/config/agents").json()["result"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["agent_id"], "n2");
  EXPECT_EQ(listed[1]["agent_id"], "n1");
  EXPECT_EQ(FileAgents(configPath), want);
  // A comment outside the agent list survives the replacement, so saving must not write the file
  // anew from parsed values alone.
  EXPECT_THAT(ReadFile(configPath), HasSubstr("upstream_interface: eth9 # the uplink"));
  EXPECT_EQ(server->auth.GetCredentials().first, want);

  // The old keys are judged against the new list at once.
  a = Call("POST", "/register", ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01"));
  // key-a was valid until the PUT. The server has not been restarted in between.
  EXPECT_EQ(a.status, 401) << a.body;
}

TEST_F(CredentialsTest, PostUpdatesByAgentIDOrAppends) {
  Start();
  UsesSecrets({"secret-a2", "secret-c"});
  // agent-a exists already, so its key, secret and name are replaced and it keeps its place at the
  // head of the list.
  Reply a = Call("POST", "/config/agents",
                  R"({"api_key":"key-a2","api_secret":"secret-a2","agent_id":"agent-a","agent_name":"A2"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kEnvelopeHead + "凭据添加并热重载成功\",\"success\":true}\n");
  // agent-c is new and goes to the end. It has no name, which is stored as an empty string.
  ASSERT_EQ(Call("POST", "/config/agents", R"({"api_key":"key-c","api_secret":"secret-c","agent_id":"agent-c"})")
                .status,
            200);

  const std::vector<AC> want = {
      {"key-a2", "secret-a2", "agent-a", "A2"}, kStartAgents[1], {"key-c", "secret-c", "agent-c", ""}};
  EXPECT_EQ(cm->GetAgents(), want);
  EXPECT_EQ(FileAgents(configPath), want);
  EXPECT_THAT(ReadFile(configPath), HasSubstr("# gateway settings\n"));
  // The update replaces the old pair. It must not stay valid beside the new one.
  EXPECT_TRUE(server->auth.Validate("key-a", "secret-a").err);
  EXPECT_FALSE(server->auth.Validate("key-a2", "secret-a2").err);
  EXPECT_FALSE(server->auth.Validate("key-c", "secret-c").err);
}

TEST_F(CredentialsTest, DeleteRemovesAllButTheLast) {
  Start();
  // Goes straight into the authority and never into the file, so a reload from the file could lose
  // it.
  server->auth.AddDynamicCredential("k-dyn", "s-dyn", "dyn-1", "D");
  UsesSecrets({"s-dyn"});
  Reply a = Call("DELETE", "/config/agents?agent_id=agent-a");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kEnvelopeHead + "凭据删除并热重载成功\",\"success\":true}\n");
  EXPECT_EQ(FileAgents(configPath), std::vector<AC>{kStartAgents[1]});
  auto [statics, dynamics] = server->auth.GetCredentials();
  EXPECT_EQ(statics, std::vector<AC>{kStartAgents[1]});
  EXPECT_THAT(dynamics, ElementsAre(AC{"k-dyn", "s-dyn", "dyn-1", "D"}));  // untouched by the reload

  // agent-b is now the last configured agent. The dynamic agent is still there but does not count,
  // so the delete is refused.
  a = Call("DELETE", "/config/agents?agent_id=agent-b");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "delete failed: cannot delete the last remaining allowed_agent\n");
  EXPECT_EQ(FileAgents(configPath), std::vector<AC>{kStartAgents[1]});
}

TEST_F(CredentialsTest, FailedSaveAnswers500AndKeepsTheAuthority) {
  Start();
  // A directory where the file was: it cannot be read back for the rewrite.
  std::filesystem::remove(configPath);
  std::filesystem::create_directory(configPath);
  // The three edits run in this order against one server, and none of them may reach the
  // authority.
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    std::string path = "/config/agents";
    std::string body;
    if (std::string(method) == "PUT") body = R"([{"api_key":"k","api_secret":"s-x","agent_id":"x"}])";
    if (std::string(method) == "POST") body = R"({"api_key":"k","api_secret":"s-x","agent_id":"y"})";
    // x is not in the starting file; it is the ID that the PUT before it sent.
    if (std::string(method) == "DELETE") path += "?agent_id=x";
    Reply a = Call(method, path, body);
    EXPECT_EQ(a.status, 500) << method;
    EXPECT_THAT(a.body, ::testing::StartsWith("failed to save config to disk: ")) << method;
  }
  EXPECT_EQ(server->auth.GetCredentials().first, kStartAgents);
}

// A save that fails while replacing the file answers 500, leaves the file
// whole with its mode, and the authority keeps judging by the old list.
TEST_F(CredentialsTest, FailedFileReplacementAnswers500AndKeepsTheFile) {
  using Step = FailingFileOps::Step;
  // Pairs the step made to fail with the word the error must name. A short write is reported as a
  // write error, not as success.
  struct Case {
    Step step;
    const char* cause;
  } cases[] = {{Step::Write, "write "}, {Step::ShortWrite, "write "}, {Step::Fsync, "sync "}, {Step::Rename, "rename "}};
  for (const auto& c : cases) {
    // Each round begins with a fresh file, manager and server, so one failure cannot colour the
    // next.
    Start();
    // Narrow permissions on purpose: the file holds secrets, and a replacement that did not take
    // over the mode would show below.
    ASSERT_EQ(::chmod(configPath.c_str(), 0600), 0);
    // Set only after Start has loaded the configuration, so the fault hits the save under test.
    fileOps.fail = c.step;
    Reply a = Call("POST", "/config/agents", R"({"api_key":"k","api_secret":"s-x","agent_id":"y"})");
    EXPECT_EQ(a.status, 500) << c.cause;
    EXPECT_THAT(a.body, ::testing::StartsWith(std::string("failed to save config to disk: failed to write config to file: ") +
                                              c.cause))
        << c.cause;
    EXPECT_EQ(ReadFile(configPath), kOperatorConfig) << c.cause;
    struct stat st {};
    ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions to compare.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.cause;
    // The one entry is config.yaml itself. A temporary file left by the broken save would make it
    // two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << c.cause << ": leftovers";
    EXPECT_EQ(server->auth.GetCredentials().first, kStartAgents) << c.cause;
    // Clears the fault for the next round.
    fileOps = FailingFileOps{};
  }
}

TEST_F(CredentialsTest, WithoutAConfiguration) {
  // The file is written but never loaded, so the manager has nothing to list or edit.
  Start(/*load=*/false);
  struct Case {
    std::string method, path, body;
    int status;
    // The whole answer. The list is null here and not an empty array, and DELETE answers 400 where
    // PUT and POST answer 500.
    std::string body_;
  } cases[] = {
      {"GET", "/config/agents", "", 200, kEnvelopeHead + "获取凭据列表成功\",\"result\":null,\"success\":true}\n"},
      {"PUT", "/config/agents", R"([{"api_key":"k","api_secret":"s","agent_id":"a"}])", 500,
       "failed to update config: config not loaded\n"},
      {"POST", "/config/agents", R"({"api_key":"k","api_secret":"s","agent_id":"a"})", 500,
       "failed to update config: config not loaded\n"},
      {"DELETE", "/config/agents?agent_id=a", "", 400, "delete failed: config not loaded\n"},
  };
  for (const auto& tc : cases) {
    Reply a = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.method;
    EXPECT_EQ(a.body, tc.body_) << tc.method;
  }
}

TEST_F(CredentialsTest, NoAnswerOfAnyEndpointCarriesASecret) {
  Start();
  UsesSecrets({"s-dyn-secret", "secret-pass"});  // the last is the lease's password
  // Gives the router's device listing an entry to show, and the same MAC registers on the next
  // line.
  server->sys.SetNeighbours({{"192.168.1.5", "aa:00:00:00:00:01", "br-lan", "REACHABLE"}});
  ASSERT_EQ(Call("POST", "/register", ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01")).status, 200);
  // Adds a dynamic agent, so that /auth_status has a secret to hide in both of its lists.
  ASSERT_EQ(Call("POST", "/register",
                 R"({"api_key":"k-dyn","api_secret":"s-dyn-secret","agent_id":"dyn-1","mac":"aa:00:00:00:00:02"})")
                .status,
            200);
  // Puts an entry in the log ring, so /logs has something to return.
  ring->Write(std::chrono::system_clock::now(), "info", "app/main.cpp:1", "started", {});
  for (const char* path : {"/status", "/devices", "/router/devices", "/router/diagnostics", "/auth_status",
                           "/config/agents", "/logs"}) {
    // Only the status is checked here. The bodies are kept by Call for the search in TearDown.
    EXPECT_EQ(Call("GET", path).status, 200) << path;
  }
  // Two registrations and seven reads make nine. Without this count the search could pass simply
  // because too few answers were recorded.
  EXPECT_GE(answers.size(), 9u);  // TearDown looks through every one
}

}  // namespace
}  // namespace ferrolane::testing

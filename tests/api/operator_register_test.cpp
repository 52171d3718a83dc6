// The operator's registration of a device under an allowed agent: refusals,
// the road through the lifecycle (answers, conflicts, undo), and the guards.
#include "api_fixture.h"

namespace ferrolane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Return;

struct Answer {
  int status = 0;
  std::string body;
};

// A request that gets no HTTP answer yields status -1 with the transport error as its body, so a
// failing status check can print the cause.
Answer Post(const ApiServer& s, const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
  auto r = s.Client().Post(path, h, body, "application/json");
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

TEST(OperatorRegister, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not json", "mac=1", 400, "bad request: "},
      {"wrong member type", R"({"agent_id":"agent-a","mac":5})", 400, "bad request: json: cannot unmarshal"},
      {"array", R"([{"agent_id":"agent-a"}])", 400, "bad request: json: cannot unmarshal"},
      {"no agent", R"({"mac":"aa:bb:cc:00:00:01"})", 400, "missing agent_id\n"},
      {"no device", R"({"agent_id":"agent-a"})", 400, "missing mac or ip\n"},
      {"unknown agent", R"({"agent_id":"agent-x","mac":"aa:bb:cc:00:00:01"})", 404,
       "agent agent-x not found in allowed_agents\n"},
      {"bad MAC", R"({"agent_id":"agent-a","mac":"aa:bb:cc"})", 400,
       "cannot determine device MAC: invalid MAC address\n"},
      {"unresolvable IP", R"({"agent_id":"agent-a","ip":"192.0.2.9"})", 400,
       "cannot determine device MAC: ARP lookup failed for 192.0.2.9: no ARP entry found for IP 192.0.2.9\n"},
  };
  // Each case has a server of its own, so the empty ledger and device list below speak for that
  // one request.
  for (const auto& tc : cases) {
    ApiServer s;
    Answer a = Post(s, "/operator/register", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.body;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // check. The decoder's messages are given just by their beginning.
    EXPECT_EQ(a.body.rfind(tc.text, 0), 0u) << tc.name << ": " << a.body;
    EXPECT_THAT(s.ledger.events, IsEmpty()) << tc.name;
    EXPECT_TRUE(s.dm.GetActiveDevices().empty()) << tc.name;
  }
}

TEST(OperatorRegister, RegistersUnderTheChosenAgentAsRegisterWould) {
  ApiServer s;
  s.sys.AddNeighbour("192.168.1.23", "aa:bb:cc:00:00:02");
  // The body carries no key or secret: agent_id picks the allowed entry, whose key the device then
  // holds. The MAC is found through the neighbour entry and stored in upper case.
  Answer a = Post(s, "/operator/register", R"({"agent_id":"agent-b","ip":"192.168.1.23","province":"Zhejiang"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = jsonx::json::parse(a.body);
  EXPECT_EQ(j["message"], "注册成功，代理已就绪");
  EXPECT_EQ(j["result"]["agent_id"], "agent-b");
  EXPECT_EQ(j["result"]["device_mac"], "AA:BB:CC:00:00:02");
  EXPECT_THAT(a.body, Not(HasSubstr("secret-b")));
  auto d = s.dm.GetDevice(core::MAC("AA:BB:CC:00:00:02"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Credential->APIKey, "key-b");

  // Again: the lease in place. Another agent: refused. The same agent on
  // another device: the first is given back, one device per agent.
  a = Post(s, "/operator/register", R"({"agent_id":"agent-b","mac":"aa-bb-cc-00-00-02"})");
  // The same MAC written with dashes and in lower case is recognised as the registered device.
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("设备已注册，返回现有代理信息"));
  a = Post(s, "/operator/register", R"({"agent_id":"agent-a","mac":"AA:BB:CC:00:00:02"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "conflict: device already registered to another agent (agent-b)\n");
  a = Post(s, "/operator/register", R"({"agent_id":"agent-b","mac":"aa:bb:cc:00:00:03"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(s.dm.GetDevice(core::MAC("AA:BB:CC:00:00:02")));
  // The first lease was p1 and this one is p2, so neither the repeated nor the refused request
  // took a lease in between. Port 12301 is in use again because the first device was given back
  // before the new one was set up.
  EXPECT_EQ(s.ledger.leases, std::set<std::string>{"p2"});
  EXPECT_EQ(s.sys.Redirects(), (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:03", 12301}}));
  // One lookup in the whole test: the later requests name a MAC and need none.
  EXPECT_EQ(s.sys.Lines("resolve-mac.sh"), std::vector<std::string>{"resolve-mac.sh 192.168.1.23"});
}

TEST(OperatorRegister, FailedStepIsUndone) {
  ApiServer s;
  s.sys.FailOn("add-device-proxy.sh ", system::RouterStep::Fail("nft failed"));
  Answer a = Post(s, "/operator/register", R"({"agent_id":"agent-a","mac":"aa:bb:cc:00:00:01"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "failed to redirect traffic: nft failed\n");
  // The undo runs in reverse order of the set-up: redirect, instance, lease. The redirect is
  // removed although adding it failed, since a failed script may have done part of its work.
  EXPECT_EQ(s.ledger.events,
            (std::vector<std::string>{
                "acquire AA:BB:CC:00:00:01 p1", "start-redsocks.sh p1 203.0.113.7 1080 socks5 u - 12301",
                "add-device-proxy.sh AA:BB:CC:00:00:01 12301", "remove-device-proxy.sh AA:BB:CC:00:00:01",
                "stop-redsocks.sh p1", "release p1"}));
  EXPECT_TRUE(s.dm.GetActiveDevices().empty());
}

TEST(OperatorRegister, GuardsApply) {
  ApiServer s({.router = {.operatorToken = "tok-123"}});
  const std::string body = R"({"agent_id":"agent-a","mac":"aa:bb:cc:00:00:01"})";
  // Without the token the answer is 401. With the token but a foreign Origin it is 403, so a valid
  // token does not excuse the origin check.
  EXPECT_EQ(Post(s, "/operator/register", body).status, 401);
  EXPECT_EQ(Post(s, "/operator/register", body,
                 {{"Authorization", "Bearer tok-123"}, {"Origin", "http://evil.example.com"}})
                .status,
            403);
  // This has to stand before the next request, which succeeds and fills the ledger.
  EXPECT_THAT(s.ledger.events, IsEmpty());
  EXPECT_EQ(Post(s, "/operator/register", body, {{"Authorization", "Bearer tok-123"}}).status, 200);
  // The token is sent here too, so that the answer shows the method check and not a missing token.
  auto r = s.Client().Get("/operator/register", {{"Authorization", "Bearer tok-123"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

}  // namespace
}  // namespace ferrolane::testing

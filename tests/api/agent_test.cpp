// Heartbeat and unregistration over real HTTP.
#include "api_fixture.h"
#include "support/captured_log.h"

namespace ferrolane::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StartsWith;

// A status of -1 means that no HTTP response arrived; body then holds the client library's error
// text.
struct Answer {
  int status = 0;
  std::string body;
};

// Turning a transport error into an Answer lets the caller's status check fail normally, where
// dereferencing the empty result would be invalid.
Answer Post(const ApiServer& s, const std::string& path, const std::string& body) {
  auto r = s.Client().Post(path, body, "application/json");
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

TEST(AgentEndpoints, FailuresAnswerAndChangeNothing) {
  ApiServer s;
  ASSERT_EQ(Post(s, "/register", ApiServer::RegisterBody("key-a", "AA:00:00:00:00:01")).status, 200);
  // 7 is a marker far below any real clock reading, so a heartbeat that wrongly refreshed the
  // device would show in the check at the end.
  s.dm.SetLastSeen(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01")), 7);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;  // a prefix for the reader's own messages
  } cases[] = {
      {"empty body", "", 400, "bad request: "},
      {"not json", "{api_key}", 400, "bad request: "},
      {"number for a text", R"({"api_key":"key-a","api_secret":"secret-a","mac":1})", 400, "bad request: "},
      {"wrong secret", R"({"api_key":"key-a","api_secret":"x","mac":"aa:00:00:00:00:01"})", 401,
       "unauthorized: invalid api_secret\n"},
      {"unknown MAC", R"({"api_key":"key-a","api_secret":"secret-a","mac":"aa:00:00:00:00:99"})", 404,
       "device not found: device not found\n"},
      // "ip" is not a member of these requests: the peer's address is used.
      {"no MAC", R"({"api_key":"key-a","api_secret":"secret-a","ip":"192.0.2.1"})", 400,
       "cannot determine device MAC: ARP lookup failed for 127.0.0.1: no ARP entry found for IP 127.0.0.1\n"},
  };
  // Both paths share one server and one registered device. That works because each case must fail:
  // if a refused /unregister removed the device, the checks after the loop would catch it.
  for (const char* path : {"/heartbeat", "/unregister"}) {
    for (const auto& tc : cases) {
      Answer a = Post(s, path, tc.body);
      EXPECT_EQ(a.status, tc.status) << path << " " << tc.name;
      EXPECT_THAT(a.body, StartsWith(tc.text)) << path << " " << tc.name;
      EXPECT_EQ(a.body.back(), '\n') << path << " " << tc.name;
    }
  }
  auto d = s.dm.GetDevice(core::MAC("AA:00:00:00:00:01"));
  ASSERT_TRUE(d);
  EXPECT_EQ(s.dm.Snapshot(d).LastSeenAt, 7);
  // The single lease granted at registration must still be held, so none of the refused
  // unregistrations released it.
  EXPECT_EQ(s.ledger.leases.size(), 1u);
}

TEST(AgentEndpoints, HeartbeatByPeerAddressThenUnregister) {
  ApiServer s;
  ASSERT_EQ(Post(s, "/register", ApiServer::RegisterBody("key-a", "AA:00:00:00:00:01")).status, 200);
  s.dm.SetLastSeen(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01")), 7);
  // The heartbeat below names no MAC, so the device has to be found through the peer's address.
  // The test client connects over loopback, hence the neighbour entry for 127.0.0.1. It is in
  // lower case while the reply must show the MAC in upper case.
  s.sys.AddNeighbour("127.0.0.1", "aa:00:00:00:00:01");

  Answer hb = Post(s, "/heartbeat", R"({"api_key":"key-a","api_secret":"secret-a"})");
  EXPECT_EQ(hb.status, 200);
  EXPECT_EQ(hb.body,
            "{\"code\":200,\"message\":\"心跳成功\",\"result\":{\"device_mac\":\"AA:00:00:00:00:01\",\"status\":"
            "\"active\"},\"success\":true}\n");
  EXPECT_GT(s.dm.Snapshot(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01"))).LastSeenAt, 7);

  // The centre refusing the release does not fail the unregistration.
  EXPECT_CALL(s.central, ReleaseProxy(_, _, "p1")).WillOnce(Return(Error::New("already gone")));
  // p1 is the first lease the fixture's ledger grants. The one-time action above replaces the
  // default that erases it, so ledger.leases would still list p1 after this call; the checks below
  // look at the device, the router and the slot pool instead.
  Answer un = Post(s, "/unregister", R"({"api_key":"key-a","api_secret":"secret-a","mac":"aa:00:00:00:00:01"})");
  EXPECT_EQ(un.status, 200);
  EXPECT_EQ(un.body,
            "{\"code\":200,\"message\":\"离线成功，网络恢复直连\",\"result\":{\"device_mac\":\"AA:00:00:00:00:01\","
            "\"status\":\"disconnected\"},\"success\":true}\n");
  EXPECT_TRUE(s.dm.GetActiveDevices().empty());
  EXPECT_THAT(s.sys.Running(), IsEmpty());
  EXPECT_THAT(s.sys.Redirects(), IsEmpty());
  // Getting slot 0 from the pool checks that the unregistration gave the device's slot back.
  EXPECT_EQ(s.pool.Allocate().value.Slot, 0);

  // The same request a second time finds no device, so unregistering is not silently repeatable:
  // it answers 404.
  Answer again = Post(s, "/unregister", R"({"api_key":"key-a","api_secret":"secret-a","mac":"AA:00:00:00:00:01"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "device not found: device not found\n");
}

}  // namespace
// A misbehaving agent shows in the log: refused MACs and addresses, and
// reaches for another agent's device, each kind throttled, never the secret.
TEST(AgentEndpoints, RefusalsAreLoggedWithoutTheSecret) {
  // Declared before the server, which is given a pointer to cap.log: locals are destroyed in
  // reverse order, so the server has shut down before the log goes away.
  CapturedLog cap;
  ApiServer::Options o;
  o.router.log = &cap.log;
  ApiServer s(o);
  ASSERT_EQ(Post(s, "/register", ApiServer::RegisterBody("key-a", "AA:00:00:00:00:01")).status, 200);

  // Three malformed addresses, over two paths and in both the mac and ip fields, count as one kind
  // of refusal. Only the first, with mac zz, is expected in the log, which is why the line checked
  // below names /register and an invalid MAC.
  EXPECT_EQ(Post(s, "/register", R"({"api_key":"key-a","api_secret":"secret-a","mac":"zz"})").status, 400);
  EXPECT_EQ(Post(s, "/register", R"({"api_key":"key-a","api_secret":"secret-a","ip":"not-an-ip"})").status, 400);
  EXPECT_EQ(Post(s, "/heartbeat", R"({"api_key":"key-a","api_secret":"secret-a","mac":"1:2"})").status, 400);
  // key-b comes with its own valid secret, so the request passes authentication and is refused for
  // ownership: 403, not 401. Repeating it three times exercises the throttling of this second
  // kind.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Post(s, "/unregister", R"({"api_key":"key-b","api_secret":"secret-b","mac":"aa:00:00:00:00:01"})").status,
              403);
  }

  const auto lines = cap.Lines();
  // Six refused requests leave two lines, one for each kind. The assertion stops the test on any
  // other count, since the checks below index lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  EXPECT_THAT(lines[0], AllOf(StartsWith("warn request refused: cannot determine device MAC "),
                              HasSubstr(" path=/register "), HasSubstr(" peer=127.0.0.1:"),
                              HasSubstr(" reason=invalid MAC address")));
  EXPECT_THAT(lines[1], AllOf(StartsWith("warn request refused: device registered to another agent "),
                              HasSubstr(" agent=agent-b "), HasSubstr(" mac=AA:00:00:00:00:01 "),
                              HasSubstr(" path=/unregister ")));
  // Searching for the bare word covers both secret-a and secret-b, and would also catch a logged
  // request body through its api_secret field name.
  for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

}  // namespace ferrolane::testing

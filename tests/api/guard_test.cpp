// What a hostile LAN host or a web page may not do: reach the operator
// endpoints through a foreign Host or Origin or without the operator token,
// add credentials without a key, secret or agent ID, touch another agent's
// device, or slip shell text or paths in as a MAC or IP.
#include "api_fixture.h"
#include "core/auth_manager.h"
#include "core/config_manager.h"
#include "support/files.h"

namespace ferrolane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Talks to an API server started inside each test, mostly with request text built by hand so that
// Host, Origin and Authorization go out as written. Most tests walk a table of cases through Send
// and compare the status and the exact error text, which tells apart guards that share a status
// code. Checks after the requests then look at the credential lists, the device table and the
// recorded system calls, because a refusal must also leave no trace. Expectations on the control
// centre are set before the first request, so a call made too early fails the test.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Puts the headers into the request unchanged, so the caller ends each one with CRLF. Type and
// length lines are added only for a non-empty body. An answer too short to hold a status code
// comes back with status 0, which no case expects.
Answer Send(const ApiServer& s, const std::string& method, const std::string& path, const std::string& headers,
            const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw = s.Raw(req);
  Answer a;
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9. Stopping here keeps stoi from
  // throwing on a cut-off answer.
  if (raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end + 4);
  a.body = raw.substr(end + 4);
  return a;
}

TEST(HostGuard, ServesLocalNamesAndRefusesOthers) {
  // Only this one name is configured. The other served hosts in the table must pass with no
  // configuration at all.
  ApiServer s({.router = {.allowedHosts = {"Gateway.Example.NET"}}});
  // The refused names include near misses: "lan" counts as the last label but not as the first, an
  // address followed by more labels is a name, brackets must hold an IPv6 address, and a port must
  // be all digits.
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"192.168.1.1", true},
      {"192.168.1.1:8080", true},
      {"[fe80::1]:8080", true},
      {"[::1]", true},
      {"localhost:8080", true},
      {"openwrt", true},
      {"router.lan", true},
      {"router.local.", true},
      {"gw.home.arpa:80", true},
      {"gateway.example.net", true},  // configured, letter case aside
      {"evil.example.com", false},
      {"evil.example.com:8080", false},
      {"lan.evil.com", false},
      {"192.168.1.1.nip.io", false},
      {"fe80::1", false},  // IPv6 without brackets
      {"[evil.com]", false},
      {"router.lan:80x", false},
      {"a b", false},
  };
  for (const auto& tc : cases) {
    // /status needs no operator token, so within this table only the Host value decides between
    // 200 and 403.
    Answer a = Send(s, "GET", "/status", "Host: " + tc.host + "\r\n");
    if (tc.served) {
      EXPECT_EQ(a.status, 200) << tc.host;
    } else {
      EXPECT_EQ(a.status, 403) << tc.host;
      EXPECT_EQ(a.body, "forbidden: host not allowed\n") << tc.host;
      // Even the refusal carries the wildcard header, so a browser lets a page read the answer.
      EXPECT_THAT(a.head, HasSubstr("Access-Control-Allow-Origin: *\r\n")) << tc.host;
    }
  }
  // Pre-flight stays open.
  EXPECT_EQ(Send(s, "OPTIONS", "/config/agents", "Host: evil.example.com\r\n").status, 200);
}

TEST(OperatorGuards, OriginsAndTokens) {
  TempDir dir;
  // One manager and one file serve all cases, while each case gets its own server. A write that
  // gets through therefore stays visible to the check at the end.
  core::ConfigManager cm(dir.Write("config.yaml",
                                   "gateway_name: gw\nallowed_agents:\n  - api_key: key-a\n"
                                   "    api_secret: secret-a\n    agent_id: agent-a\n"));
  ASSERT_FALSE(cm.Load().err);
  // The same single agent the file starts with, so a PUT that is served leaves the count at one.
  const std::string good = R"([{"api_key":"key-a","api_secret":"secret-a","agent_id":"agent-a"}])";
  const std::string host = "Host: 192.168.1.1:8080\r\n";
  const std::string bearer = "Authorization: Bearer tok-123\r\n";

  struct Case {
    const char* name;
    // An empty string stands for a server without an operator token.
    std::string token;  // configured
    std::string method, path, headers;
    int status;
  } cases[] = {
      // Without a token: only cross-site writes are refused.
      {"agent without origin", "", "PUT", "/config/agents", host, 200},
      {"same origin", "", "PUT", "/config/agents", host + "Origin: http://192.168.1.1:8080\r\n", 200},
      {"configured origin", "", "PUT", "/config/agents", host + "Origin: https://admin.example.net\r\n", 200},
      {"foreign origin", "", "PUT", "/config/agents", host + "Origin: http://evil.example.com\r\n", 403},
      {"null origin", "", "POST", "/config/agents", host + "Origin: null\r\n", 403},
      {"other port", "", "DELETE", "/config/agents?agent_id=x", host + "Origin: http://192.168.1.1\r\n", 403},
      // Reads of operator data too, /status aside.
      {"foreign origin reading", "", "GET", "/auth_status", host + "Origin: http://evil.example.com\r\n", 403},
      {"foreign origin reading the keys", "", "GET", "/config/agents", host + "Origin: http://evil.example.com\r\n",
       403},
      {"foreign origin reading devices", "", "GET", "/devices", host + "Origin: http://evil.example.com\r\n", 403},
      {"foreign origin reading router devices", "", "GET", "/router/devices",
       host + "Origin: http://evil.example.com\r\n", 403},
      {"same origin reading", "", "GET", "/config/agents", host + "Origin: http://192.168.1.1:8080\r\n", 200},
      {"foreign origin reading status", "", "GET", "/status", host + "Origin: http://evil.example.com\r\n", 200},
      {"foreign origin on an agent path", "", "POST", "/heartbeat", host + "Origin: http://evil.example.com\r\n",
       401},
      // With a token: operator endpoints ask for it, agents and /status do not.
      {"no token", "tok-123", "GET", "/auth_status", host, 401},
      {"wrong token", "tok-123", "GET", "/devices", host + "Authorization: Bearer tok-124\r\n", 401},
      {"token as basic", "tok-123", "GET", "/devices", host + "Authorization: Basic tok-123\r\n", 401},
      {"longer token", "tok-123", "GET", "/devices", host + "Authorization: Bearer tok-1234\r\n", 401},
      {"right token", "tok-123", "GET", "/auth_status", host + bearer, 200},
      {"right token, foreign origin write", "tok-123", "PUT", "/config/agents",
       host + bearer + "Origin: http://evil.example.com\r\n", 403},
      {"status needs none", "tok-123", "GET", "/status", host, 200},
      {"agents need none", "tok-123", "POST", "/heartbeat", host, 401},  // the agent's own 401: bad key
  };
  for (const auto& tc : cases) {
    // The configured origin ends in a slash and the request's Origin does not, so the "configured
    // origin" case also proves that the slash is ignored when the two are compared.
    ApiServer s({.cm = &cm, .router = {.allowedOrigins = {"https://admin.example.net/"}, .operatorToken = tc.token}});
    // The heartbeat body has a MAC but no key, which is why those cases expect the agent's own
    // 401. GET and DELETE send no body.
    std::string body = tc.method == "PUT" ? good : tc.method == "POST" ? R"({"mac":"aa:00:00:00:00:09"})" : "";
    // A complete entry, so that the write refused for its null origin would show up as a second
    // agent if it were stored.
    if (tc.method == "POST" && std::string(tc.path) == "/config/agents") {
      body = R"({"api_key":"k","api_secret":"s","agent_id":"a"})";
    }
    Answer a = Send(s, tc.method, tc.path, tc.headers, body);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.body;
    // A refused Host answers 403 as well. The text proves that it was the origin check that spoke.
    if (tc.status == 403) {
      EXPECT_EQ(a.body, "forbidden: cross-site request refused\n") << tc.name;
    }
    // A 401 from /heartbeat, or from a server without a token, comes from the agent credential
    // check and has a different text.
    if (tc.status == 401 && !tc.token.empty() && std::string(tc.path) != "/heartbeat") {
      EXPECT_EQ(a.body, "unauthorized: operator token required\n") << tc.name;
    }
  }
  // None of the refused writes reached the file.
  auto agents = cm.GetAgents();
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].AgentID, "agent-a");
}

// The order is the configured value, then the file's content with surrounding blanks and the
// newline trimmed, then an empty string.
TEST(OperatorToken, ConfiguredKeyWinsOverTheFile) {
  TempDir dir;
  const std::string file = dir.path + "/operator-token";
  // The file does not exist yet. That gives an empty token and not a failure.
  EXPECT_EQ(api::OperatorToken("", file), "");
  WriteFile(file, "  from-file \n");
  EXPECT_EQ(api::OperatorToken("", file), "from-file");
  EXPECT_EQ(api::OperatorToken("from-config", file), "from-config");
}

TEST(Credentials, EmptyKeySecretOrAgentIDNeverEnters) {
  // The constructor keeps these incomplete entries, as the count of two further down shows.
  // Validate must therefore refuse them by itself, even when the caller's values equal a stored
  // entry.
  core::AuthManager auth({{"", "", "", "blank"}, {"k", "", "a", "no secret"}});
  EXPECT_TRUE(auth.Validate("", "").err);
  // Matches the second stored entry exactly and still fails, because its secret is empty.
  EXPECT_TRUE(auth.Validate("k", "").err);
  // Each entry lacks exactly one required field. The agent name is empty in all three, but it is
  // not among the fields the error lists.
  for (const core::AgentCredential& c : std::vector<core::AgentCredential>{
           {"", "s", "a", ""}, {"k", "", "a", ""}, {"k", "s", "", ""}}) {
    Error err = auth.AddDynamicCredential(c.APIKey, c.APISecret, c.AgentID, c.AgentName);
    EXPECT_EQ(err.Message(), "missing required fields (api_key, api_secret, agent_id)");
    // The first entry is complete and only the second is not. The list is taken whole or not at
    // all: storing just the good one would leave one static entry, not two.
    err = auth.UpdateAgentCredentials({{"k2", "s2", "a2", ""}, c});
    EXPECT_TRUE(err);
  }
  EXPECT_TRUE(auth.GetCredentials().second.empty());
  EXPECT_EQ(auth.GetCredentials().first.size(), 2u);  // the refused update changed nothing
  EXPECT_TRUE(auth.Validate("", "").err);
}

TEST(Credentials, RandomSecretsDiffer) {
  const std::string a = core::RandomSecret();
  EXPECT_EQ(a.size(), 32u);
  // A second call must draw a new value; a fixed or cached secret would fail here.
  EXPECT_NE(a, core::RandomSecret());
}

TEST(Credentials, EveryEndpointRefusesIncompleteEntries) {
  TempDir dir;
  core::ConfigManager cm(dir.Write("config.yaml",
                                   "allowed_agents:\n  - api_key: key-a\n"
                                   "    api_secret: secret-a\n    agent_id: agent-a\n"));
  ASSERT_FALSE(cm.Load().err);
  ApiServer s({.cm = &cm});
  // An incomplete registration has to be refused before the control centre is asked for a proxy.
  EXPECT_CALL(s.central, AcquireProxy).Times(0);
  const std::string missing = "missing required fields (api_key, api_secret, agent_id)\n";
  // The second PUT has a complete entry ahead of the one without a secret, so it also shows that
  // no part of a mixed list is stored.
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"PUT", "/config/agents", "[{}]"},
      {"PUT", "/config/agents", R"([{"api_key":"k","api_secret":"s","agent_id":"a"},{"api_key":"k2","agent_id":"b"}])"},
      {"POST", "/config/agents", R"({"api_key":"k","agent_id":"a"})"},
      {"POST", "/register", R"({"agent_id":"dyn","mac":"aa:00:00:00:00:05"})"},
      {"POST", "/register", R"({"api_key":"k","agent_id":"dyn","mac":"aa:00:00:00:00:05"})"},
  };
  for (const auto& tc : cases) {
    Answer a = Send(s, tc.method, tc.path, "Host: 127.0.0.1\r\n", tc.body);
    EXPECT_EQ(a.status, 400) << tc.method << " " << tc.body;
    EXPECT_EQ(a.body, missing) << tc.method << " " << tc.body;
  }
  EXPECT_EQ(cm.GetAgents()->size(), 1u);
  // Registration can add agents to the dynamic list, so that list is checked as well as the
  // configured one.
  EXPECT_TRUE(s.auth.GetCredentials().second.empty());
  // Heartbeat and unregister with no key at all stay refused.
  for (const char* p : {"/heartbeat", "/unregister"}) {
    // These two answer 401 and not 400: a missing key counts here as failed authentication, not as
    // an incomplete entry.
    EXPECT_EQ(Send(s, "POST", p, "Host: 127.0.0.1\r\n", R"({"mac":"aa:00:00:00:00:05"})").status, 401) << p;
  }
}

TEST(Ownership, AnotherAgentsDeviceIsRefusedUnlessTheOperatorAsks) {
  ApiServer s({.router = {.operatorToken = "op-token"}});
  const std::string host = "Host: 127.0.0.1\r\n";
  ASSERT_EQ(Send(s, "POST", "/register", host, ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01")).status, 200);
  // 7 is a marker. A refused heartbeat that still touched the device would overwrite it.
  s.dm.SetLastSeen(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01")), 7);
  // Agent B's own valid key and secret, so the 403 can only come from the ownership check and not
  // from authentication.
  const std::string asB = R"({"api_key":"key-b","api_secret":"secret-b","mac":"aa:00:00:00:00:01"})";
  for (const char* p : {"/heartbeat", "/unregister"}) {
    Answer a = Send(s, "POST", p, host, asB);
    EXPECT_EQ(a.status, 403) << p;
    EXPECT_EQ(a.body, "forbidden: device registered to another agent\n") << p;
  }
  // Must hold before the next line takes a snapshot of the device. It also shows that the refused
  // unregister removed nothing.
  ASSERT_TRUE(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01")));
  EXPECT_EQ(s.dm.Snapshot(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01"))).LastSeenAt, 7);
  EXPECT_EQ(s.sys.Running().size(), 1u);

  // The owner may; the operator token may unregister any device, but not
  // heartbeat it.
  EXPECT_EQ(Send(s, "POST", "/heartbeat", host, ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01")).status, 200);
  const std::string op = host + "Authorization: Bearer op-token\r\n";
  // The operator token does not stand in for an agent key on this path, hence 401 and not 403.
  EXPECT_EQ(Send(s, "POST", "/heartbeat", op, R"({"mac":"aa:00:00:00:00:01"})").status, 401);
  // The body names only the MAC. The bearer token alone gives the right to unregister.
  Answer un = Send(s, "POST", "/unregister", op, R"({"mac":"aa:00:00:00:00:01"})");
  EXPECT_EQ(un.status, 200) << un.body;
  EXPECT_TRUE(s.dm.GetActiveDevices().empty());
}

TEST(Ownership, MovingAnAgentToANewMACStillWorks) {
  ApiServer s;
  const std::string host = "Host: 127.0.0.1\r\n";
  ASSERT_EQ(Send(s, "POST", "/register", host, ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01")).status, 200);
  ASSERT_EQ(Send(s, "POST", "/register", host, ApiServer::RegisterBody("key-a", "aa:00:00:00:00:02")).status, 200);
  // Registering again under a new MAC replaces the agent's device; it does not add a second one.
  EXPECT_FALSE(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01")));
  EXPECT_TRUE(s.dm.GetDevice(core::MAC("AA:00:00:00:00:02")));
}

TEST(Input, HostileMACAndIPAreRefusedBeforeAnyLookupOrScript) {
  ApiServer s;
  EXPECT_CALL(s.central, AcquireProxy).Times(0);
  const std::string host = "Host: 127.0.0.1\r\n";
  // A valid pair without the surrounding braces, so every 400 below is due to the address and not
  // to the credentials.
  const std::string cred = R"("api_key":"key-a","api_secret":"secret-a")";
  struct Case {
    std::string field;  // "mac" or "ip"
    // Goes into the body without escaping, so it must already be valid inside JSON quotes. "\\n"
    // in the source is \n in the JSON and reaches the server as a real newline.
    std::string value;  // JSON string contents
    std::string text;
  } cases[] = {
      {"mac", "$(id)", "invalid MAC address"},
      {"mac", "aa:bb:cc:dd:ee:ff;reboot", "invalid MAC address"},
      {"mac", "aa:bb:cc:dd:ee:ff\\nx", "invalid MAC address"},
      {"mac", "../../etc/passwd", "invalid MAC address"},
      {"mac", std::string(4000, 'a'), "invalid MAC address"},  // a longer body is refused 413
      {"mac", "aa:bb:cc:dd:ee", "invalid MAC address"},
      {"mac", "aa:bb-cc:dd:ee:ff", "invalid MAC address"},
      {"mac", "gg:bb:cc:dd:ee:ff", "invalid MAC address"},
      {"ip", "$(id)", "invalid IP address"},
      {"ip", "10.0.0.1;reboot", "invalid IP address"},
      {"ip", "10.0.0.256", "invalid IP address"},
      {"ip", "-h", "invalid IP address"},
  };
  for (const auto& tc : cases) {
    const std::string body = "{" + cred + ",\"" + tc.field + "\":\"" + tc.value + "\"}";
    for (const char* p : {"/register", "/heartbeat", "/unregister"}) {
      if (tc.field == "ip" && std::string(p) != "/register") continue;  // only registration reads "ip"
      Answer a = Send(s, "POST", p, host, body);
      // Cutting the value to 40 characters keeps the 4000-character case from flooding a failure
      // message.
      EXPECT_EQ(a.status, 400) << p << " " << tc.value.substr(0, 40);
      // A bad IP gets the same opening words, since the address is only a means of finding the
      // MAC.
      EXPECT_EQ(a.body, "cannot determine device MAC: " + tc.text + "\n") << p << " " << tc.value.substr(0, 40);
    }
  }
  EXPECT_TRUE(s.dm.GetActiveDevices().empty());
  // Checked once after the whole table: a single command run for any case would leave a line here.
  EXPECT_THAT(s.sys.Lines(), ::testing::IsEmpty()) << "no lookup, no script";
}

TEST(Input, AcceptedMACAndIPForms) {
  ApiServer s;
  const std::string host = "Host: 127.0.0.1\r\n";
  // Dashes become colons, letters upper case.
  Answer a = Send(s, "POST", "/register", host, ApiServer::RegisterBody("key-a", "aa-bb-cc-dd-ee-0f"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr("\"device_mac\":\"AA:BB:CC:DD:EE:0F\""));
  // Gives the lookup something to find: the next request names only the IP, and its MAC has to
  // come from this neighbour entry.
  s.sys.AddNeighbour("fe80::1", "aa:bb:cc:00:00:02");
  a = Send(s, "POST", "/register", host, R"({"api_key":"key-b","api_secret":"secret-b","ip":"fe80::1"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr("\"device_mac\":\"AA:BB:CC:00:00:02\""));
  // Exactly one lookup for two registrations. The first one brought its MAC and needed none.
  EXPECT_EQ(s.sys.Lines("resolve-mac.sh"), std::vector<std::string>{"resolve-mac.sh fe80::1"});
}

}  // namespace
}  // namespace ferrolane::testing

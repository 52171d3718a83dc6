/*
 * Runs the CentralAPI client against FakeCentre, a local server that records requests and gives
 * the answers a test sets. The tests follow a call from end to end: the JSON body and signed
 * headers as they arrive, the mapping of answers to results, and the message for a failure at each
 * stage. Those messages begin with the stage, from "marshal request" and "new request" through "do
 * request" and "read response" to the decoding. The fixture creates a new centre for each test, so
 * the recorded requests start out empty.
 */
#include <atomic>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "central/fake_centre.h"
#include "central/forms.h"
#include "infra/centralapi/client.h"

namespace ferrolane::centralapi {
namespace {

using core::AgentCredential;
using core::ProxyConfig;
using jsonx::ordered_json;
using testing::FakeCentre;
using testing::SeenRequest;

const AgentCredential kCred{"key-1", "secret-1", "agent-1", "Agent One"};

// Independent of the code under test: OpenSSL's one-shot HMAC.
std::string expectedSignature(const std::string& body, const std::string& ts, const std::string& secret) {
  // The signature covers the body, a newline and the timestamp exactly as sent.
  std::string msg = body + "\n" + ts;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  // 32 bytes encode to 44 Base64 characters, and EVP_EncodeBlock adds a terminating zero, so 64
  // bytes are enough.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// A loopback port that was just free: connecting to it is refused.
int closedPort() {
  // Binds to port 0 to be given a free port, notes the number and closes the socket, which never
  // listened.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class CentralAPITest : public ::testing::Test {
 protected:
  // Clients get the centre's address without a trailing slash, because the operation paths begin
  // with one.
  std::unique_ptr<CentralAPI> Client(Options opts = {}) { return NewCentralAPI(centre.URL(), std::move(opts)); }
  FakeCentre centre;
};

TEST_F(CentralAPITest, RequestsOnTheWire) {
  auto api = Client();
  auto bg = Context::Background();
  // An ordered object keeps its keys in the order of insertion, and the expected body relies on
  // that.
  ordered_json hb = ordered_json::object();
  hb["active_proxies"] = ordered_json::array();
  hb["gateway"] = "gw-1";
  hb["version"] = "v0.9.31";

  struct Case {
    const char* name;
    std::function<Error()> call;
    const char* path;
    const char* body;
  } cases[] = {
      {"acquire with session only", [&] { return api->AcquireProxy(bg, kCred, "AA:BB", "", "").err; },
       "/api/proxy/acquire", R"({"session_id":"AA:BB"})"},
      {"acquire with nothing", [&] { return api->AcquireProxy(bg, kCred, "", "", "").err; },
       "/api/proxy/acquire", "{}"},
      {"acquire escapes HTML characters, keeps UTF-8",
       [&] { return api->AcquireProxy(bg, kCred, "AA:BB", "\xe5\xb9\xbf\xe4\xb8\x9c", "a<b>&c").err; },
       "/api/proxy/acquire",
       "{\"session_id\":\"AA:BB\",\"province\":\"\xe5\xb9\xbf\xe4\xb8\x9c\",\"city\":\"a\\u003cb\\u003e\\u0026c\"}"},
      {"renew without session", [&] { return api->RenewProxy(bg, kCred, "p1", "").err; }, "/api/proxy/renew",
       R"({"proxy_id":"p1"})"},
      {"renew with session", [&] { return api->RenewProxy(bg, kCred, "p1", "S").err; }, "/api/proxy/renew",
       R"({"proxy_id":"p1","session_id":"S"})"},
      {"release", [&] { return api->ReleaseProxy(bg, kCred, "p1"); }, "/api/proxy/release", R"({"proxy_id":"p1"})"},
      {"report fault keeps empty members",
       [&] { return api->ReportFault(bg, kCred, "p1", "", "").err; }, "/api/proxy/report-fault",
       R"({"proxy_id":"p1","error_type":"","error_msg":""})"},
      {"report fault escapes line separators",
       [&] { return api->ReportFault(bg, kCred, "p1", "CONN_TIMEOUT", "a\xe2\x80\xa8z").err; },
       "/api/proxy/report-fault", R"({"proxy_id":"p1","error_type":"CONN_TIMEOUT","error_msg":"a\u2028z"})"},
      {"heartbeat", [&] { return api->AgentHeartbeat(bg, kCred, hb); }, "/api/agent/heartbeat",
       R"({"active_proxies":[],"gateway":"gw-1","version":"v0.9.31"})"},
      {"heartbeat without payload", [&] { return api->AgentHeartbeat(bg, kCred, nullptr); },
       "/api/agent/heartbeat", "{}"},
  };

  std::set<std::string> nonces;
  for (const auto& c : cases) {
    // Exactly one more request per call: a silent retry would fail the check below.
    std::size_t before = centre.Seen().size();
    ASSERT_FALSE(c.call()) << c.name;
    auto seen = centre.Seen();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const SeenRequest& r = seen.back();
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.Header("X-Api-Key"), "key-1") << c.name;
    std::string ts = r.Header("X-Timestamp");
    EXPECT_TRUE(testing::IsDecimal(ts, 13)) << c.name << ": " << ts;
    // Computed from the body as received, so the client must sign the very bytes it sends.
    EXPECT_EQ(r.Header("X-Api-Signature"), expectedSignature(r.body, ts, "secret-1")) << c.name;
    EXPECT_TRUE(testing::IsV4UUID(r.Header("X-Nonce"))) << c.name;
    nonces.insert(r.Header("X-Nonce"));
  }
  // The set drops duplicates, so ten entries for ten calls mean that no nonce was repeated.
  EXPECT_EQ(nonces.size(), std::size(cases));
}

// A made-up identity signs every operation with its key; its own secret is
// the gateway's and never reaches the centre.
TEST_F(CentralAPITest, SelfKeyedCredentialSignsWithItsKey) {
  auto api = Client();
  auto bg = Context::Background();
  const AgentCredential cred{.APIKey = "gw_192-168-1-5_aa-bb", .APISecret = "local-random", .AgentID = "gw_192-168-1-5_aa-bb",
                             .AgentName = "Auto-gw-AA:BB", .SelfKeyed = true};
  ASSERT_FALSE(api->AcquireProxy(bg, cred, "AA:BB", "", "").err);
  ASSERT_FALSE(api->RenewProxy(bg, cred, "p1", "AA:BB").err);
  ASSERT_FALSE(api->ReleaseProxy(bg, cred, "p1"));
  ASSERT_FALSE(api->ReportFault(bg, cred, "p1", "CONN_TIMEOUT", "x").err);
  ASSERT_FALSE(api->AgentHeartbeat(bg, cred, nullptr));
  auto seen = centre.Seen();
  ASSERT_EQ(seen.size(), 5u);
  // Each of the five operations must still name the key in X-Api-Key; only the signing secret is
  // replaced, by that same key.
  for (const SeenRequest& r : seen) {
    EXPECT_EQ(r.Header("X-Api-Key"), cred.APIKey) << r.path;
    EXPECT_EQ(r.Header("X-Api-Signature"), expectedSignature(r.body, r.Header("X-Timestamp"), cred.APIKey)) << r.path;
  }
}

TEST_F(CentralAPITest, UnsignedRequestAndPlainURLJoin) {
  // The base URL and the path are joined as plain text: the extra slash here gives "//api/x", and
  // nothing tidies it up.
  auto api = NewCentralAPI(centre.URL() + "/");
  ASSERT_FALSE(api->doRequest(Context::Background(), "POST", "/api/x", nullptr, nullptr, nullptr));
  auto r = centre.Seen().at(0);
  EXPECT_EQ(r.path, "//api/x");
  EXPECT_EQ(r.body, "{}");
  // Without a credential the request is still sent, but with none of the four signing headers.
  for (const char* h : {"X-Api-Key", "X-Api-Signature", "X-Timestamp", "X-Nonce"}) {
    EXPECT_FALSE(r.headers.count(h)) << h;
  }
}

TEST_F(CentralAPITest, AcquireResultMapping) {
  auto api = Client();
  auto bg = Context::Background();
  // The expected values are in the order id, protocol, host, port, user, password, expiry, public
  // address, location. The protocol is socks5 throughout although no answer mentions one. Missing
  // members become zero or empty, and a null location is absent, while a location with only a
  // province is present with the rest blank.
  struct Case {
    const char* name;
    const char* answer;
    ProxyConfig want;
  } cases[] = {
      {"full result, names in any case, unknown members ignored",
       R"({"success":true,"result":{"Proxy_ID":"p1","proxy_host":"10.0.0.1","SOCKS_PORT":1080,"proxy_user":"u",
           "proxy_pass":"pw","expire_at":1700000000123,"public_ip":"1.2.3.4","extra":[1],
           "location":{"province":"GD","city":"SZ","district":"NS"}}})",
       {"p1", "socks5", "10.0.0.1", 1080, "u", "pw", 1700000000123, "1.2.3.4", core::ProxyLocation{"GD", "SZ", "NS"}}},
      {"null location, missing port",
       R"({"success":true,"result":{"proxy_id":"p2","proxy_host":"h","location":null}})",
       {"p2", "socks5", "h", 0, "", "", 0, "", std::nullopt}},
      {"location with province only", R"({"success":true,"result":{"proxy_id":"p3","location":{"province":"GD"}}})",
       {"p3", "socks5", "", 0, "", "", 0, "", core::ProxyLocation{"GD", "", ""}}},
      {"no result", R"({"success":true})", {"", "socks5", "", 0, "", "", 0, "", std::nullopt}},
      {"null result, 201", R"({"success":true,"result":null})", {"", "socks5", "", 0, "", "", 0, "", std::nullopt}},
  };
  for (const auto& c : cases) {
    // The case's name selects the status: the one containing "201" checks that this status counts
    // as success too.
    centre.Reply(std::string(c.name).find("201") != std::string::npos ? 201 : 200, c.answer);
    auto [p, err] = api->AcquireProxy(bg, kCred, "AA", "", "");
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    // Success without a result still yields a proxy, with an empty id, so a caller can't take a
    // non-null pointer as proof of a usable one.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, c.want) << c.name;
  }
}

TEST_F(CentralAPITest, RenewReportFaultAndHeartbeatResults) {
  auto api = Client();
  auto bg = Context::Background();

  centre.Reply(200, R"({"success":true,"result":{"proxy_id":"p1","expire_at":99}})");
  EXPECT_EQ(api->RenewProxy(bg, kCred, "p1", "").value, 99);
  centre.Reply(200, R"({"success":true,"result":{}})");
  // A missing expiry is reported as 0 and not as an error.
  EXPECT_EQ(api->RenewProxy(bg, kCred, "p1", "").value, 0);

  centre.Reply(200, R"({"success":true,"result":{"new_proxy":{"proxy_id":"p9","proxy_host":"h9","socks_port":1081,
      "proxy_user":"u9","proxy_pass":"w9","expire_at":5,"public_ip":"9.9.9.9","location":{"province":"X"}}}})");
  auto [np, err] = api->ReportFault(bg, kCred, "p1", "CONN_REFUSED", "refused");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(np);
  // A replacement carries no expiry, public address or location.
  EXPECT_EQ(*np, (ProxyConfig{"p9", "socks5", "h9", 1081, "u9", "w9", 0, "", std::nullopt}));

  // No replacement is a valid outcome: no error and no proxy. Callers have to test both.
  for (const char* answer : {R"({"success":true})", R"({"success":true,"result":{"new_proxy":null}})"}) {
    centre.Reply(200, answer);
    auto [none, e] = api->ReportFault(bg, kCred, "p1", "CONN_REFUSED", "refused");
    EXPECT_FALSE(e) << answer;
    EXPECT_FALSE(none) << answer;
  }

  // Release and heartbeat do not read "result", whatever it holds.
  centre.Reply(200, R"({"success":true,"result":"ignored"})");
  EXPECT_FALSE(api->ReleaseProxy(bg, kCred, "p1"));
  EXPECT_FALSE(api->AgentHeartbeat(bg, kCred, ordered_json::object()));
}

TEST_F(CentralAPITest, AnswerErrors) {
  auto api = Client();
  auto bg = Context::Background();
  auto acquire = [&] { return api->AcquireProxy(bg, kCred, "AA", "", "").err; };
  auto renew = [&] { return api->RenewProxy(bg, kCred, "p1", "").err; };
  auto report = [&] { return api->ReportFault(bg, kCred, "p1", "CONN_TIMEOUT", "t").err; };
  // The order of the checks shows in the messages. The HTTP status comes first, so a 404 repeats
  // its body undecoded even if that is a valid envelope. Then the envelope must decode, then
  // success must be true, and only then is the result decoded. An empty or null envelope decodes
  // as success false with code 0. The port 18446744073709551615 is 2^64 - 1, beyond a signed
  // 64-bit integer. The last body is 2 << 20 = 2097152 spaces and fails while being read, before
  // any decoding.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::function<Error()> call;
    std::string want;
    bool prefix = true;  // want is the start of the message, a cause follows
  } cases[] = {
      {"502 with text", 502, "upstream down", acquire, "http error 502: upstream down", false},
      {"404 with envelope", 404, R"({"success":false})", acquire, R"(http error 404: {"success":false})", false},
      {"not JSON", 200, "<html>", acquire, "decode base response: "},
      {"trailing garbage", 200, R"({"success":true} x)", acquire, "decode base response: "},
      {"array envelope", 200, "[1]", acquire, "decode base response: "},
      {"success as text", 200, R"({"success":"true"})", acquire, "decode base response: "},
      {"code as text", 200, R"({"success":false,"code":"7"})", acquire, "decode base response: "},
      {"code as fraction", 200, R"({"success":false,"code":7.5})", acquire, "decode base response: "},
      {"message as number", 200, R"({"success":false,"message":1})", acquire, "decode base response: "},
      {"refused with code", 200, R"({"success":false,"code":7,"message":"no proxy"})", acquire,
       "api error code 7: no proxy", false},
      {"empty envelope", 200, "{}", acquire, "api error code 0: ", false},
      {"null envelope", 200, "null", acquire, "api error code 0: ", false},
      {"port as text", 200, R"({"success":true,"result":{"socks_port":"1080"}})", acquire, "decode result: "},
      {"port beyond int64", 200, R"({"success":true,"result":{"socks_port":18446744073709551615}})", acquire,
       "decode result: "},
      {"location as text", 200, R"({"success":true,"result":{"location":"GD"}})", acquire, "decode result: "},
      {"city as number", 200, R"({"success":true,"result":{"location":{"city":1}}})", acquire, "decode result: "},
      {"result as text", 200, R"({"success":true,"result":"x"})", acquire, "decode result: "},
      {"expiry as fraction", 200, R"({"success":true,"result":{"expire_at":1.5}})", renew, "decode result: "},
      {"replacement as array", 200, R"({"success":true,"result":{"new_proxy":[]}})", report, "decode result: "},
      {"replacement port as bool", 200, R"({"success":true,"result":{"new_proxy":{"socks_port":true}}})", report,
       "decode result: "},
      {"body past the cap", 200, std::string(2 << 20, ' '), acquire, "read response: "},
  };
  for (const auto& c : cases) {
    centre.Reply(c.status, c.body);
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << c.name << ": " << err.Message();
      // The text after the prefix comes from the parser or the transport, so only its presence is
      // checked.
      EXPECT_GT(err.Message().size(), c.want.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST_F(CentralAPITest, NothingSentWhenTheRequestCannotBeMade) {
  auto bg = Context::Background();
  Options failing;
  // If no random bytes can be had, the call must fail rather than go out without them.
  failing.random = [](unsigned char*, std::size_t) { return false; };
  auto broken = Client(failing);
  EXPECT_TRUE(broken->ReleaseProxy(bg, kCred, "p1"));

  auto api = Client();
  ordered_json nan = ordered_json::object();
  // JSON has no notation for NaN, so the payload can't be encoded and the call ends before a
  // request exists.
  nan["x"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(api->AgentHeartbeat(bg, kCred, nan).Message(), "marshal request: json: unsupported value: NaN");

  AgentCredential injected = kCred;
  // A line break inside a header value would begin a second header, so such a key must be refused.
  injected.APIKey = "k\r\nX-Evil: 1";
  EXPECT_TRUE(api->ReleaseProxy(bg, injected, "p1"));

  auto [ctx, cancel] = WithCancel(bg);
  // Cancelled before the call starts, yet reported as a "do request" failure whose kind is
  // kCanceled.
  cancel();
  Error err = api->ReleaseProxy(ctx, kCred, "p1");
  EXPECT_TRUE(err.Message().starts_with("do request: ")) << err.Message();
  EXPECT_TRUE(err.Is(ErrorKind::kCanceled));

  // Covers the four failed calls above. The client below has a different address, so it could
  // leave no trace at this centre.
  EXPECT_TRUE(centre.Seen().empty());

  // The space makes the host invalid, which shows up while the request is being built and not when
  // it is sent.
  auto badURL = NewCentralAPI("http://exa mple.com");
  err = badURL->ReleaseProxy(bg, kCred, "p1");
  EXPECT_TRUE(err.Message().starts_with("new request: ")) << err.Message();
}

TEST_F(CentralAPITest, TransportFailures) {
  auto bg = Context::Background();
  // Transport failures name the method and the full URL, so the prefix needs the port this centre
  // was given.
  const std::string op = "do request: Post \"" + centre.URL() + "/api/proxy/release\": ";

  // No answer within the overall limit.
  centre.Stall();
  Options shortLimit;
  shortLimit.timeout = std::chrono::milliseconds(200);
  auto quick = Client(shortLimit);
  Error err = quick->ReleaseProxy(bg, kCred, "p1");
  EXPECT_TRUE(err.Message().starts_with(op)) << err.Message();
  // The client's own time limit has the same error kind as a deadline set by the caller.
  EXPECT_TRUE(err.Is(ErrorKind::kDeadlineExceeded)) << err.Message();

  // Cancelled while waiting; the 10-second limit is nowhere near.
  auto api = Client();
  auto [ctx, cancel] = WithCancel(bg);
  std::size_t before = centre.Seen().size();
  std::thread canceller([&, cancel = cancel] {
    // Waits until the request has arrived, so the cancellation hits a call that is waiting for its
    // answer and not one that hasn't been sent.
    centre.WaitSeen(before + 1);
    cancel();
  });
  err = api->ReleaseProxy(ctx, kCred, "p1");
  canceller.join();
  EXPECT_EQ(err.Message(), op + "context canceled");
  EXPECT_TRUE(err.Is(ErrorKind::kCanceled));

  // The caller's 100 milliseconds run out long before the client's own limit, so the message must
  // name the context's deadline.
  auto [dctx, dcancel] = WithTimeout(bg, std::chrono::milliseconds(100));
  err = api->ReleaseProxy(dctx, kCred, "p1");
  EXPECT_EQ(err.Message(), op + "context deadline exceeded");

  // The status and headers came, the body stalls: a read failure.
  centre.SetAnswer([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
      sink.write("{\"success\"", 10);
      centre.WaitGate();
      sink.done();
      return true;
    });
  });
  err = quick->ReleaseProxy(bg, kCred, "p1");
  EXPECT_TRUE(err.Message().starts_with("read response: Post ")) << err.Message();

  // Nobody listens.
  int port = closedPort();
  auto nowhere = NewCentralAPI("http://127.0.0.1:" + std::to_string(port));
  err = nowhere->ReleaseProxy(bg, kCred, "p1");
  EXPECT_TRUE(err.Message().starts_with("do request: Post ")) << err.Message();

  // An unsupported scheme passes the building of the request and fails only on sending, unlike the
  // malformed host in the test above.
  auto ftp = NewCentralAPI("ftp://127.0.0.1:" + std::to_string(port));
  err = ftp->ReleaseProxy(bg, kCred, "p1");
  EXPECT_TRUE(err.Message().starts_with("do request: ")) << err.Message();
}

TEST_F(CentralAPITest, ReusesConnectionsAndServesConcurrentCallers) {
  auto api = Client();
  auto bg = Context::Background();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(api->ReleaseProxy(bg, kCred, "p1"));
  auto seen = centre.Seen();
  // The remote port is the client's end of the connection as the centre sees it; the same number
  // for successive requests means that the connection was kept open and used again.
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_EQ(seen[1].remotePort, seen[2].remotePort);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // All threads share one client, so this also exercises its connection handling and nonce
    // generation under concurrent use. Failures are counted and not asserted here, and the total
    // is checked after the join.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (api->ReleaseProxy(bg, kCred, "p1")) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> nonces;
  for (const auto& r : centre.Seen()) nonces.insert(r.Header("X-Nonce"));
  // 3 calls in sequence and 8 threads with 10 each make 83 requests, each with a nonce of its own.
  EXPECT_EQ(nonces.size(), 83u);
}

}  // namespace
}  // namespace ferrolane::centralapi

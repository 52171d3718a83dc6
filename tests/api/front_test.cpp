// The CORS front, the path table, the envelope and the error form, over real
// HTTP.
#include "api_fixture.h"
#include "pkg/logbuf/ringbuffer.h"

namespace ferrolane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

void ExpectCORS(const httplib::Response& r) {
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST(Front, PreflightAnswersEveryPathWithAnEmptyBody) {
  ApiServer s;  // no log ring: /logs is not in the table
  auto c = s.Client();
  for (const char* path : {"/register", "/logs", "/no/such/path", "/register/"}) {
    auto r = c.Options(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "") << path;
    EXPECT_FALSE(r->has_header("Content-Type")) << path;
    ExpectCORS(*r);
  }
}

TEST(Front, WrongMethodAndUnknownPathsUseTheErrorForm) {
  ApiServer s;
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /register", 405, "method not allowed\n"},
      {"HEAD /status", 405, ""},  // a HEAD answer carries no body
      {"PATCH /config/agents", 405, "method not allowed\n"},
      {"DELETE /devices", 405, "method not allowed\n"},
      {"GET /register/", 404, "404 page not found\n"},
      {"GET /router", 404, "404 page not found\n"},
      {"GET /logs", 404, "404 page not found\n"},
      {"GET /status?x=/", 200, ""},  // a query does not change the path
      {"FOO /status", 405, "method not allowed\n"},
      {"FOO /nowhere", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    bool isHead = tc.request.rfind("HEAD", 0) == 0;
    std::string raw = s.Raw(tc.request + " HTTP/1.1\r\nHost: x\r\n\r\n", isHead);
    std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
    std::string body = raw.substr(head.size());
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 " + std::to_string(tc.status))) << tc.request;
    if (tc.status == 200) continue;
    EXPECT_THAT(head, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n")) << tc.request;
    EXPECT_THAT(head, HasSubstr("X-Content-Type-Options: nosniff\r\n")) << tc.request;
    EXPECT_THAT(head, HasSubstr("Access-Control-Allow-Origin: *\r\n")) << tc.request;
    EXPECT_THAT(head, HasSubstr("Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"))
        << tc.request;
    EXPECT_THAT(head, HasSubstr("Access-Control-Allow-Headers: Content-Type, Authorization\r\n")) << tc.request;
    EXPECT_EQ(body, tc.body) << tc.request;
  }
}

TEST(Front, WrongMethodIsAnsweredBeforeTheBodyIsRead) {
  ApiServer s;
  // Announces more than the body limit and sends only a little of it: the
  // answer comes without waiting for the rest.
  int fd = s.Connect();
  std::string req = "PUT /register HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + std::string(1000, 'x');
  (void)!write(fd, req.data(), req.size());
  std::string raw = ApiServer::ReadResponse(fd);
  close(fd);
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 405"));
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\nmethod not allowed\n"));
}

TEST(Front, BodiesOverOneMebibyteAnswer413AndChangeNothing) {
  ApiServer s;
  EXPECT_CALL(s.central, AcquireProxy).Times(0);
  auto c = s.Client();
  std::string body = ApiServer::RegisterBody("key-a", "aa:bb:cc:00:00:01", ",\"pad\":\"" + std::string(2 << 20, 'x') + "\"");
  auto r = c.Post("/register", body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  ExpectCORS(*r);
  EXPECT_TRUE(s.dm.GetActiveDevices().empty());
}

TEST(Front, SuccessEnvelopeBytesAndEscapes) {
  ApiServer s;
  auto c = s.Client();
  auto r = c.Get("/devices");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  ExpectCORS(*r);
  EXPECT_EQ(r->body, "{\"code\":200,\"message\":\"获取设备列表成功\",\"result\":[],\"success\":true}\n");

  // A dynamic agent's ID is echoed back: "&" and "<" leave as \u escapes.
  auto reg = c.Post("/register",
                    R"({"api_key":"k-new","api_secret":"s","agent_id":"a&b<c","mac":"aa:bb:cc:00:00:02"})",
                    "application/json");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200) << reg->body;
  EXPECT_EQ(reg->body,
            "{\"code\":200,\"message\":\"注册成功，代理已就绪\",\"result\":{\"agent_id\":\"a\\u0026b\\u003cc\","
            "\"device_mac\":\"AA:BB:CC:00:00:02\",\"expire_at\":1900000000,\"proxy_id\":\"p1\",\"status\":"
            "\"active\"},\"success\":true}\n");
}

TEST(Front, LogsPathExistsOnlyWithARing) {
  auto ring = logbuf::New(10);
  ApiServer s({.ring = ring.get()});
  auto r = s.Client().Post("/logs", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST(BodyDecoding, ReadsTheFirstValueOnly) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"null", "null", true},
      {"trailing garbage after the value", R"({"a":1} not json)", true},
      {"empty", "", false},
      {"blanks", " \n\t", false},
      {"not json", "api_key=x", false},
      {"truncated", R"({"a":)", false},
      {"nested within limit", std::string(100, '[') + std::string(100, ']'), true},
      {"nested too deep", std::string(10001, '[') + std::string(10001, ']'), false},
      {"brackets inside strings do not count", "[\"" + std::string(20000, '[') + "\"]", true},
  };
  for (const auto& tc : cases) {
    auto [v, err] = api::DecodeBody(tc.body);
    EXPECT_EQ(err.ok(), tc.ok) << tc.name << ": " << err.String();
  }
}

}  // namespace
}  // namespace ferrolane::testing

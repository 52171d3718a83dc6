// The CORS front, the path table, the envelope and the error form, over real
// HTTP.
#include "api_fixture.h"
#include "pkg/logbuf/ringbuffer.h"

namespace ferrolane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The three headers are compared in full, so a change to the allowed methods or headers has to be
// made here as well.
void ExpectCORS(const httplib::Response& r) {
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

// A preflight is answered the same way for a route, for a path missing from the table and for one
// with a trailing slash, so it does not depend on the path lookup.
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
  // The request holds method and path only; the loop adds the version and a Host header. The path
  // is judged before the method: an unknown method gives 405 on /status but 404 on /nowhere.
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
    // Tells the reader that no body will follow, whatever the head announces.
    bool isHead = tc.request.rfind("HEAD", 0) == 0;
    std::string raw = s.Raw(tc.request + " HTTP/1.1\r\nHost: x\r\n\r\n", isHead);
    // Keeps the blank line in the head, so the body starts right at its end.
    std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
    std::string body = raw.substr(head.size());
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 " + std::to_string(tc.status))) << tc.request;
    // The checks below describe the error form, which a successful answer does not use.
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
  // Announces 2 MiB but sends 1000 bytes, so a server that read the body first would wait for
  // bytes that never come.
  std::string req = "PUT /register HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + std::string(1000, 'x');
  (void)!write(fd, req.data(), req.size());
  std::string raw = ApiServer::ReadResponse(fd);
  close(fd);
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 405"));
  // The rest of the announced body is still unread. On a connection kept open it would be taken
  // for the next request.
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\nmethod not allowed\n"));
}

TEST(Front, BodiesOverOneMebibyteAnswer413AndChangeNothing) {
  ApiServer s;
  // The oversized registration must be refused before a proxy is asked for.
  EXPECT_CALL(s.central, AcquireProxy).Times(0);
  auto c = s.Client();
  // The padding alone is 2 << 20 = 2097152 bytes, twice the size in the test's name. It sits in an
  // extra field, so the record is otherwise an ordinary registration.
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
  // Compared byte for byte: the keys stand in alphabetical order, an empty list is [] and not
  // null, and a newline ends the body.
  EXPECT_EQ(r->body, "{\"code\":200,\"message\":\"获取设备列表成功\",\"result\":[],\"success\":true}\n");

  // A dynamic agent's ID is echoed back: "&" and "<" leave as \u escapes.
  auto reg = c.Post("/register",
                    R"({"api_key":"k-new","api_secret":"s","agent_id":"a&b<c","mac":"aa:bb:cc:00:00:02"})",
                    "application/json");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200) << reg->body;
  // The MAC was sent in lower case and comes back in upper case.
  EXPECT_EQ(reg->body,
            "{\"code\":200,\"message\":\"注册成功，代理已就绪\",\"result\":{\"agent_id\":\"a\\u0026b\\u003cc\","
            "\"device_mac\":\"AA:BB:CC:00:00:02\",\"expire_at\":1900000000,\"proxy_id\":\"p1\",\"status\":"
            "\"active\"},\"success\":true}\n");
}

TEST(Front, LogsPathExistsOnlyWithARing) {
  // The server gets a plain pointer, so the ring is declared first and outlives it.
  auto ring = logbuf::New(10);
  ApiServer s({.ring = ring.get()});
  auto r = s.Client().Post("/logs", "", "application/json");
  ASSERT_TRUE(r);
  // 405 and not 404: the path is in the table now and only the method is wrong.
  EXPECT_EQ(r->status, 405);
}

TEST(BodyDecoding, ReadsTheFirstValueOnlyWithinLimits) {
  // Builds an array of n zeros. The array counts as a value too, so list(9) makes 10 values and
  // just fits a limit of 10, while list(10) makes 11 and is refused.
  auto list = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  // At most four levels of nesting and ten values.
  const api::JSONLimits small{4, 10};
  // An empty err expects success and "*" accepts any error; other texts must end the message. Nine
  // keys with nine values in one object make ten values, which fit only because keys are not
  // counted.
  struct Case {
    const char* name;
    std::string body;
    api::JSONLimits limits;
    std::string err;  // "" when it decodes
  } cases[] = {
      {"object", R"({"a":1})", small, ""},
      {"null", "null", small, ""},
      {"trailing garbage after the value", R"({"a":1} not json)", small, ""},
      {"empty", "", small, "empty body"},
      {"blanks", " \n\t", small, "empty body"},
      {"not json", "api_key=x", small, "syntax error while parsing value - invalid literal; last read: 'a'"},
      {"truncated", R"({"a":)", small, "*"},
      {"nested to the limit", "[[[[]]]]", small, ""},
      {"nested past the limit", "[[[[[]]]]]", small, "exceeded max depth"},
      {"values to the limit", list(9), small, ""},
      {"values past the limit", list(10), small, "exceeded max element count"},
      {"past the limit before the error", list(10) + "x", small, "exceeded max element count"},
      {"keys do not count", R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0})", small, ""},
      {"what follows the value does not count", list(9) + list(20), small, ""},
      {"brackets inside strings do not count", "[\"" + std::string(20000, '[') + "\"]", small, ""},
      {"a record's default", R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}", api::kRecordJSON,
       "exceeded max depth"},
      {"a record cannot hold a list", list(300), api::kRecordJSON, "exceeded max element count"},
      {"a list of 3000 agents", "[" + [] {
         // Each agent is an object with four strings, so 3000 of them make 15001 values with the
         // array, which the list limit must allow.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += std::string(i ? "," : "") + R"({"api_key":"k","api_secret":"s","agent_id":"a","agent_name":"n"})";
         return s;
       }() + "]", api::kListJSON, ""},
      // The shape of the flood: nothing of it is built.
      {"a list of 20000 empty objects", [] {
         // Far fewer bytes than the agents above, but 20001 values with the array, which is over
         // the list limit.
         std::string s = "[{}";
         for (int i = 1; i < 20000; ++i) s += ",{}";
         return s + "]";
       }(), api::kListJSON, "exceeded max element count"},
  };
  for (const auto& tc : cases) {
    auto [v, err] = api::DecodeBody(tc.body, tc.limits);
    if (tc.err.empty()) {
      EXPECT_TRUE(err.ok()) << tc.name << ": " << err.String();
    } else if (tc.err == "*") {
      EXPECT_FALSE(err.ok()) << tc.name;
    } else {
      // Only the end is compared, so a prefix the JSON library puts before its text does not
      // matter.
      EXPECT_THAT(err.Message(), ::testing::EndsWith(tc.err)) << tc.name;
    }
  }
}

}  // namespace
}  // namespace ferrolane::testing

// The LuCI bridge's client: which API call each method makes, the token and
// port it uses, how answers and failures are printed, and the two methods
// that run router commands.
#include "app/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace ferrolane::app {
namespace {

using jsonx::json;
using ::testing::HasSubstr;

// RpcApiCall only translates a method and its arguments into a request, so this table needs no
// server. Arguments a method doesn't know are dropped, such as "x" in agent_set, and the body's
// keys come out sorted. In a query, "a b&c=d" becomes a%20b%26c%3Dd, so the value can't split into
// further parameters. syslog is unknown here because it has no API call; RunRpcMethod handles it
// by running a command.
TEST(Rpc, EachMethodMakesItsApiCall) {
  struct Case {
    std::string method;
    std::string args;
    std::string want;  // "METHOD target body", or "error: message"
  } cases[] = {
      {"status", "{}", "GET /status "},
      {"devices", R"({"ignored":1})", "GET /devices "},
      {"router_devices", "{}", "GET /router/devices "},
      {"diagnostics", "{}", "GET /router/diagnostics "},
      {"agents", "{}", "GET /config/agents "},
      {"logs", R"({"lines":50,"level":"warn","search":"a b&c=d"})", "GET /logs?lines=50&level=warn&search=a%20b%26c%3Dd "},
      {"logs", "{}", "GET /logs "},
      {"agent_set", R"({"agent_id":"a1","api_key":"k","api_secret":"s","agent_name":"A","x":"y"})",
       R"(POST /config/agents {"agent_id":"a1","agent_name":"A","api_key":"k","api_secret":"s"})"},
      {"agent_delete", R"({"agent_id":"a 1"})", "DELETE /config/agents?agent_id=a%201 "},
      {"unregister", R"({"mac":"AA:BB:CC:00:00:01"})", R"(POST /unregister {"mac":"AA:BB:CC:00:00:01"})"},
      {"proxy", R"({"mac":"aa:bb:cc:00:00:01","agent_id":"a1","city":"Hangzhou"})",
       R"(POST /operator/register {"agent_id":"a1","city":"Hangzhou","mac":"aa:bb:cc:00:00:01"})"},
      {"logs", R"({"lines":"50"})", "error: bad arguments: json: cannot unmarshal"},
      {"proxy", R"({"mac":1})", "error: bad arguments: json: cannot unmarshal"},
      {"reboot", "{}", "error: unknown method \"reboot\""},
      {"syslog", "{}", "error: unknown method \"syslog\""},
  };
  for (const auto& c : cases) {
    auto [call, err] = RpcApiCall(c.method, json::parse(c.args));
    std::string got = err ? "error: " + err.Message() : call.method + " " + call.target + " " + call.body;
    // rfind from position 0 matches only at the start, so want is a prefix. The space that ends
    // the bodiless cases closes the target: "GET /logs " doesn't match "GET /logs?lines=50".
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.method << " " << c.args << " gave " << got;
  }
  // What rpcd is told: every method, with typed arguments.
  auto list = RpcMethods();
  // Ten methods with an API call, as in the table above, plus syslog and service.
  EXPECT_EQ(list.size(), 12u);
  // The value stands for the argument's type: an empty string for text, 0 for an integer.
  EXPECT_EQ(list["proxy"]["agent_id"], "");
  EXPECT_EQ(list["logs"]["lines"], 0);
}

// A loopback HTTP server that stands in for the daemon, answering three routes with a JSON object,
// a plain-text 409 and a JSON array. It keeps only the latest request's Authorization header and
// body, which the test reads after the call has returned.
class FakeApi {
 public:
  FakeApi() {
    server.Get("/status", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.set_content(R"({"code":200,"message":"网关运行正常","result":{"version":"v1"},"success":true})",
                    "application/json");
    });
    server.Post("/operator/register", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.status = 409;
      w.set_content("conflict: device already registered to another agent (a2)\n", "text/plain");
    });
    server.Get("/devices", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.set_content("[]", "application/json");
    });
    // The system picks a free port, and it has to be known before the thread starts to listen. The
    // constructor then waits until the server runs, so a test can call it at once.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeApi() {
    // Stopping makes listen_after_bind return; without it the join would wait forever, and
    // destroying an unjoined thread would end the process.
    server.stop();
    thread.join();
  }
  void Seen(const httplib::Request& r) {
    // Handlers run on the server's threads, so the two strings are written under the lock.
    std::lock_guard lock(mu);
    // A missing header reads as an empty string, which is how the test recognises a call without a
    // token.
    authorization = r.get_header_value("Authorization");
    body = r.body;
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::string authorization, body;
};

// A directory private to this process that lives as long as the object. Write replaces a file of
// the same name, which lets a test change the configuration between two calls.
struct Files {
  std::string dir = ::testing::TempDir() + "/fl_rpc_" + std::to_string(getpid());
  Files() { mkdir(dir.c_str(), 0700); }
  ~Files() { (void)!std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    // Sets the mode outright, whatever the umask made of it: 0600 for data, 0700 for the scripts
    // that get executed.
    chmod(path.c_str(), mode);
    return path;
  }
};

TEST(Rpc, CallsTheDaemonWithItsTokenAndPrintsOneObject) {
  FakeApi api;
  Files f;
  RpcOptions o{.tokenFile = f.Write("operator-token", "file-token\n")};
  CommandLine cl;
  cl.port = api.port;
  cl.configPath = f.Write("config.yaml", "allowed_agents:\n  - {api_key: k, api_secret: s, agent_id: a}\n");

  // An empty argument string counts as no arguments. The token file ends in a newline, which must
  // not end up in the header.
  auto out = RunRpcMethod(cl, "status", "", o);
  EXPECT_EQ(out["result"]["version"], "v1") << out.dump();
  EXPECT_EQ(api.authorization, "Bearer file-token");

  // The configured key wins over the file, as in the daemon.
  f.Write("config.yaml",
          "server: {operator_token: key-token}\nallowed_agents:\n  - {api_key: k, api_secret: s, agent_id: a}\n");
  out = RunRpcMethod(cl, "proxy", R"({"mac":"aa:bb:cc:00:00:01","agent_id":"a1"})", o);
  // The plain-text answer becomes the error without its final newline, next to the HTTP status.
  EXPECT_EQ(out.dump(),
            R"x({"error":"conflict: device already registered to another agent (a2)","status":409})x");
  EXPECT_EQ(api.authorization, "Bearer key-token");
  EXPECT_EQ(api.body, R"({"agent_id":"a1","mac":"aa:bb:cc:00:00:01"})");

  // No token anywhere: no header. An answer that is not an object is not
  // passed on as one.
  std::remove(o.tokenFile.c_str());
  // A configuration that doesn't parse must not stop the call; it only means that no token comes
  // from there.
  f.Write("config.yaml", "no: [valid");
  out = RunRpcMethod(cl, "devices", "{}", o);
  EXPECT_EQ(api.authorization, "");
  EXPECT_EQ(out["error"], "unexpected answer from the gateway");

  EXPECT_EQ(RunRpcMethod(cl, "status", "[1]", o).dump(), R"({"error":"bad arguments: want a JSON object","status":400})");
  EXPECT_EQ(RunRpcMethod(cl, "list", "", o), RpcMethods());
}

TEST(Rpc, DaemonNotRunningIsStatusZero) {
  // A port held bound but not listening: connections are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose, and getsockname then tells which port it was.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  CommandLine cl;
  cl.port = port;
  cl.configPath = "/nonexistent/config.yaml";
  auto out = RunRpcMethod(cl, "status", "", {.tokenFile = "/nonexistent/token"});
  // Zero means that no HTTP answer came at all, unlike a refusal by the daemon, which carries its
  // own status such as 409.
  EXPECT_EQ(out["status"], 0);
  EXPECT_THAT(out["error"].get<std::string>(), HasSubstr("gateway not reachable: "));
  close(fd);
}

TEST(Rpc, SystemLogAndServiceRunTheRouterCommands) {
  Files f;
  // Both scripts append their arguments to this file, so it records which commands ran and in what
  // order.
  const std::string calls = f.dir + "/calls";
  std::string lines;
  for (int i = 1; i <= 300; ++i) lines += "echo 'daemon.info ferrolane[1]: line " + std::to_string(i) + "'\n";
  // The fake init script fails for stop, with a message and exit status 1, and prints ok for
  // anything else. The fake logread prints all 300 lines whatever it is asked for, so cutting them
  // down is left to the method.
  RpcOptions o{
      .initScript = f.Write("init", "#!/bin/sh\necho \"$@\" >> " + calls +
                                        "\n[ \"$1\" = stop ] && { echo 'still running'; exit 1; }\necho ok\n",
                            0700),
      .logread = f.Write("logread", "#!/bin/sh\necho \"$@\" >> " + calls + "\n" + lines, 0700)};
  CommandLine cl;

  auto out = RunRpcMethod(cl, "syslog", R"({"lines":2})", o);
  // Of 300 lines the last two are kept, oldest first; without a count the next call gets 200.
  EXPECT_EQ(out.dump(), R"({"lines":["daemon.info ferrolane[1]: line 299","daemon.info ferrolane[1]: line 300"]})");
  EXPECT_EQ(RunRpcMethod(cl, "syslog", "{}", o)["lines"].size(), 200u);

  EXPECT_EQ(RunRpcMethod(cl, "service", R"({"action":"restart"})", o).dump(),
            R"({"action":"restart","output":"ok\n"})");
  // In the raw string \n is the JSON escape: the command's output is passed on with its newline.
  EXPECT_EQ(RunRpcMethod(cl, "service", R"({"action":"stop"})", o).dump(),
            R"({"error":")" + o.initScript + R"( stop exited with status 1: still running\n","status":500})");
  // An action outside the accepted ones is refused before any command is run; the call record
  // below has no entry for it.
  EXPECT_EQ(RunRpcMethod(cl, "service", R"({"action":"rm -rf /"})", o)["status"], 400);
  std::ifstream in(calls);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "-e ferrolane\n-e ferrolane\nrestart\nstop\n");

  o.logread = f.dir + "/missing";
  // Under qemu-user a failed exec shows as the child's status 127.
  EXPECT_THAT(RunRpcMethod(cl, "syslog", "{}", o)["error"].get<std::string>(),
              ::testing::AnyOf(HasSubstr("cannot run "), HasSubstr("exited with status 127")));
}

}  // namespace
}  // namespace ferrolane::app

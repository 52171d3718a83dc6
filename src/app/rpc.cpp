/*
 * Lets LuCI call the daemon through a short-lived process: a method name and JSON arguments come
 * in, one JSON object goes out. The table in Methods drives it all, naming for each method the
 * HTTP request and the parameters it takes. RunRpcMethod picks the arguments, then either runs a
 * local command or builds a request with RpcApiCall, sends it over loopback with the operator
 * token and shapes the reply with RpcAnswer. Failures at any of these steps become an object with
 * "error" and "status", so the page has one form to handle.
 */
#include "app/rpc.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/config.h"
#include "pkg/console/console.h"
#include "pkg/jsonx/member.h"

// POSIX leaves this declaration to the program; Run passes the environment on to the command with
// it.
extern char** environ;

namespace ferrolane::app {
namespace {

using jsonx::json;
using jsonx::ordered_json;

enum class Type { kString, kInt };
// Where the arguments travel: nowhere, in the query string, as a JSON body, or to a command run
// here without any HTTP request.
enum class Carry { kNone, kQuery, kBody, kLocal };

struct Param {
  const char* name;
  Type type;
};

struct Method {
  const char* name;
  const char* httpMethod;
  const char* path;
  Carry carry;
  std::vector<Param> params;
};

// Built on the first call and kept until the process ends, so the pointers FindMethod returns stay
// valid. A new local method also needs its branch in RunRpcMethod.
const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      {"status", "GET", "/status", Carry::kNone, {}},
      {"devices", "GET", "/devices", Carry::kNone, {}},
      {"router_devices", "GET", "/router/devices", Carry::kNone, {}},
      {"diagnostics", "GET", "/router/diagnostics", Carry::kNone, {}},
      {"agents", "GET", "/config/agents", Carry::kNone, {}},
      {"logs", "GET", "/logs", Carry::kQuery,
       {{"lines", Type::kInt}, {"level", Type::kString}, {"search", Type::kString}}},
      {"agent_set", "POST", "/config/agents", Carry::kBody,
       {{"api_key", Type::kString}, {"api_secret", Type::kString}, {"agent_id", Type::kString},
        {"agent_name", Type::kString}}},
      {"agent_delete", "DELETE", "/config/agents", Carry::kQuery, {{"agent_id", Type::kString}}},
      {"unregister", "POST", "/unregister", Carry::kBody, {{"mac", Type::kString}}},
      {"proxy", "POST", "/operator/register", Carry::kBody,
       {{"mac", Type::kString}, {"ip", Type::kString}, {"agent_id", Type::kString}, {"province", Type::kString},
        {"city", Type::kString}}},
      {"syslog", "", "", Carry::kLocal, {{"lines", Type::kInt}}},
      {"service", "", "", Carry::kLocal, {{"action", Type::kString}}},
  };
  return methods;
}

const Method* FindMethod(const std::string& name) {
  for (const auto& m : Methods()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// The status is the gateway's own when it answered, 0 when it could not be reached, and 400 or 500
// for failures found in this process.
ordered_json Failure(const std::string& message, long status) {
  ordered_json o = ordered_json::object();
  o["error"] = message;
  o["status"] = status;
  return o;
}

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and the shift below needs
  // 0 to 15. A space becomes %20, and a two-byte UTF-8 letter becomes two such groups.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The arguments a method takes, type-checked; others are dropped.
Result<json> PickParams(const Method& m, const json& args) {
  json picked = json::object();
  for (const auto& p : m.params) {
    Error err;
    if (p.type == Type::kString) {
      std::string v;
      err = jsonx::ReadMember(args, p.name, v);
      // An absent member is left out instead of being sent as an empty string, so the gateway can
      // tell the two apart.
      if (!err && jsonx::PresentMember(args, p.name)) picked[p.name] = v;
    } else {
      std::int64_t v = 0;
      err = jsonx::ReadMember(args, p.name, v);
      if (!err && jsonx::PresentMember(args, p.name)) picked[p.name] = v;
    }
    // The first argument of the wrong type ends the call; nothing picked so far is used.
    if (err) return {json(), err};
  }
  return {picked, {}};
}

struct Exchange {
  long status = 0;
  std::string body;
  std::string err;
};

// libcurl may call this several times for one answer, and takes any return value other than size *
// n as an error that ends the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Exchange Send(const ApiCall& call, std::int64_t port, const std::string& token) {
  Exchange ex;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {0, "", "cannot create HTTP handle"};
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  if (!call.body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty value removes the header, so libcurl does not hold back a larger body to wait for
  // "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + call.target;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");  // loopback, whatever the environment says
  // Sets the verb by name, which also covers DELETE; the body, if there is one, is set separately
  // below.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (!call.body.empty()) {
    // libcurl does not copy these bytes, so call.body must stay unchanged until the transfer is
    // over.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Below rpcd's own limit for an exec plugin, so that the page gets this
  // answer rather than a bare timeout.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 25L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex.body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) {
    // The buffer has the more precise text but can be empty for some errors; the general
    // description fills in then.
    ex.err = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  } else {
    // A refusal such as 404 also comes this way, since libcurl counts any complete HTTP answer as
    // success.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ex.status);
  }
  // The handle uses the list during the transfer without copying it, so it can be freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return ex;
}

struct Ran {
  int exitStatus = -1;
  std::string output;
  std::string err;  // could not be run
};

// argv[0] through the search path, standard output and error together.
Ran Run(const std::vector<std::string>& argv) {
  Ran r;
  int fds[2];
  // Close-on-exec keeps the two pipe ends themselves out of the command; the duplicates made below
  // as 1 and 2 do not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "", std::strerror(errno)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The command gets an empty input, so it cannot read from the stream that carries the JSON
  // arguments.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn; the cast only serves the C
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The daemon's binary blocks the stop signals; the command must not
  // inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end before reading, or the loop below would never see the
  // end of the output.
  close(fds[1]);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) {
    close(fds[0]);
    return {-1, "", std::strerror(rc)};
  }
  char buf[4096];
  // Reads to the end even when the 8 MiB kept are full: if it stopped, the command could block on
  // a full pipe and waitpid would wait for it without end.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // The log can be large; what a page shows is bounded below.
    if (r.output.size() < (8u << 20)) r.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command ended by a signal is reported as shells do it: signal 9 gives 137.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ordered_json SystemLog(const json& args, const RpcOptions& o) {
  std::int64_t lines = args.value("lines", std::int64_t{200});
  // Values out of range fall back to 200 and are not clamped: 5000 gives 200 lines, not 1000.
  if (lines <= 0 || lines > 1000) lines = 200;
  Ran r = Run({o.logread, "-e", "ferrolane"});
  if (!r.err.empty()) return Failure("cannot run " + o.logread + ": " + r.err, 500);
  if (r.exitStatus != 0) return Failure(o.logread + " exited with status " + std::to_string(r.exitStatus), 500);
  // A sliding window over the output: the oldest line drops out once there are more than asked
  // for, so the newest remain in their order.
  std::deque<std::string> kept;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // JSON text has to be UTF-8, while a log line may hold any bytes.
    kept.push_back(jsonx::ValidUTF8(line));
    if (kept.size() > static_cast<std::size_t>(lines)) kept.pop_front();
  }
  ordered_json out = ordered_json::object();
  out["lines"] = std::vector<std::string>(kept.begin(), kept.end());
  return out;
}

ordered_json RunService(const json& args, const RpcOptions& o) {
  const std::string action = args.value("action", std::string());
  // Checked before anything runs, so that no other word reaches the init script as its argument.
  if (action != "start" && action != "stop" && action != "restart") {
    return Failure("unknown action \"" + action + "\": start, stop or restart", 400);
  }
  Ran r = Run({o.initScript, action});
  if (!r.err.empty()) return Failure("cannot run " + o.initScript + ": " + r.err, 500);
  const std::string output = jsonx::ValidUTF8(r.output);
  if (r.exitStatus != 0) {
    // The script's own output is added to the message, as it usually holds the reason.
    return Failure(o.initScript + " " + action + " exited with status " + std::to_string(r.exitStatus) +
                       (output.empty() ? "" : ": " + output),
                   500);
  }
  ordered_json out = ordered_json::object();
  out["action"] = action;
  out["output"] = output;
  return out;
}

}  // namespace

ordered_json RpcMethods() {
  ordered_json list = ordered_json::object();
  for (const auto& m : Methods()) {
    ordered_json params = ordered_json::object();
    // The sample value stands for the type: logs is listed as {"lines":0,"level":"","search":""}.
    for (const auto& p : m.params) params[p.name] = p.type == Type::kString ? ordered_json("") : ordered_json(0);
    list[m.name] = params;
  }
  return list;
}

Result<ApiCall> RpcApiCall(const std::string& method, const json& args) {
  const Method* m = FindMethod(method);
  // Local methods have no path to call, so here they count as unknown; RunRpcMethod deals with
  // them before it comes to this.
  if (m == nullptr || m->carry == Carry::kLocal) return {{}, Error::New("unknown method \"" + method + "\"")};
  auto [picked, err] = PickParams(*m, args);
  if (err) return {{}, Error::Wrap("bad arguments: ", err)};
  ApiCall call{m->httpMethod, m->path, ""};
  if (m->carry == Carry::kQuery) {
    char sep = '?';
    for (const auto& p : m->params) {
      if (!picked.contains(p.name)) continue;
      const json& v = picked[p.name];
      call.target += sep + std::string(p.name) + "=" +
                     Escape(v.is_string() ? v.get<std::string>() : std::to_string(v.get<std::int64_t>()));
      sep = '&';
    }
  } else if (m->carry == Carry::kBody) {
    call.body = jsonx::Marshal(picked);
  }
  return {call, {}};
}

ordered_json RpcAnswer(long status, const std::string& body) {
  if (status >= 200 && status < 300) {
    // The false turns exceptions off: text that does not parse gives a discarded value, which
    // fails the object test just like an array or a number.
    ordered_json v = ordered_json::parse(body, nullptr, false);
    if (v.is_object()) return v;
    return Failure("unexpected answer from the gateway", status);
  }
  // Refusals are plain text, one line.
  std::string message = body;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Failure(jsonx::ValidUTF8(message), status);
}

ordered_json RunRpcMethod(const CommandLine& cl, const std::string& method, std::string_view input,
                          const RpcOptions& o) {
  if (method == "list") return RpcMethods();
  json args = json::object();
  // Blank input counts as no arguments; anything else has to be a JSON object.
  if (input.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    args = json::parse(input, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return Failure("bad arguments: want a JSON object", 400);
  }
  if (method == "syslog" || method == "service") {
    // Both names are in the table, so the pointer is not null.
    auto [picked, err] = PickParams(*FindMethod(method), args);
    if (err) return Failure("bad arguments: " + err.Message(), 400);
    return method == "syslog" ? SystemLog(picked, o) : RunService(picked, o);
  }
  auto [call, err] = RpcApiCall(method, args);
  if (err) return Failure(err.Message(), 400);

  // The token the daemon takes: the configured key, else the file.
  std::string configured;
  // A configuration that does not load is no failure here: configured stays empty and the token
  // file is tried.
  if (auto [cfg, loadErr] = core::LoadConfig(cl.configPath); !loadErr) configured = cfg.Server.OperatorToken;
  Exchange ex = Send(call, cl.port, api::OperatorToken(configured, o.tokenFile));
  // An exchange without an answer has no HTTP status, which the 0 tells the page.
  if (!ex.err.empty()) return Failure("gateway not reachable: " + ex.err, 0);
  return RpcAnswer(ex.status, ex.body);
}

int RunRpc(const CommandLine& cl) {
  std::string input;
  // "list" takes no arguments and must not wait for an input that may never end.
  if (cl.rpc != "list") input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  console::WriteAll(1, jsonx::Marshal(RunRpcMethod(cl, cl.rpc, input)) + "\n");
  // The exit status is 0 even for a failed call, as the failure is told in the JSON.
  return 0;
}

}  // namespace ferrolane::app

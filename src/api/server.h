// The local HTTP API: the endpoint handlers, the path table and the CORS
// front every request passes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/front.h"
#include "api/http_util.h"
#include "core/config_manager.h"
#include "core/auth_manager.h"
#include "core/device.h"
#include "core/lifecycle/lifecycle.h"
#include "pkg/clock/clock.h"
#include "pkg/logbuf/ringbuffer.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"

namespace ferrolane::api {

// The gateway version, reported by /status and sent in agent heartbeats.
extern const char* const kVersion;

// The collaborators are shared, not owned.
struct GatewayAPI {
  core::DeviceManager* dm = nullptr;
  core::Lifecycle* lifecycle = nullptr;
  core::AuthManager* auth = nullptr;
  core::SystemController* systm = nullptr;
  core::ConfigManager* cm = nullptr;     // may be absent
  logbuf::RingBuffer* logRing = nullptr;  // may be absent: /logs is not served
  logging::ThrottledWarnings* warnings = nullptr;  // refusals worth a line; may be absent
  // Required: the front's timeouts, the answers' cache ages and times.
  std::shared_ptr<Clock> clock = nullptr;
  // When the daemon started, on clock; /status reports the time since as
  // "uptime".
  Clock::TimePoint startedAt = {};
  // What /status and /devices reuse for a moment (handler_sys.cpp); shared
  // by the copies of one API, never between two.
  struct AnswerCaches;
  std::shared_ptr<AnswerCaches> caches = NewAnswerCaches();
  static std::shared_ptr<AnswerCaches> NewAnswerCaches();

  void HandleRegister(Writer& w, Request& r);
  void HandleHeartbeat(Writer& w, Request& r);
  void HandleUnregister(Writer& w, Request& r);
  void HandleStatus(Writer& w, Request& r);
  void HandleDevices(Writer& w, Request& r);
  void HandleRouterDevices(Writer& w, Request& r);
  void HandleRouterDiagnostics(Writer& w, Request& r);
  void HandleAuthStatus(Writer& w, Request& r);
  void HandleConfigAgents(Writer& w, Request& r);
  void HandleLogs(Writer& w, Request& r);
  // "/operator/register": /register for one of the allowed agents.
  void HandleOperatorRegister(Writer& w, Request& r);

  // The device's MAC: mac when given, otherwise looked up for ip or, without
  // one, for the peer's address.
  Result<core::MAC> resolveMAC(Request& r, const std::string& mac, const std::string& ip);
  // Logs a refusal of the agent endpoints, throttled per kind; kind is one of
  // a fixed few, the details go in fields (never a secret).
  void logRefusal(Request& r, const char* kind, std::vector<logging::Field> fields = {});
};

// The largest request body a route reads. An agent's record is a few short
// strings; the operator's list of 1000 agents, with 32-character keys and
// 64-character secrets, takes 183 KiB.
inline constexpr std::size_t kSmallBodyBytes = 4 << 10;
inline constexpr std::size_t kAgentListBodyBytes = 512 << 10;

struct Route {
  std::string path;
  std::vector<std::string> methods;
  void (GatewayAPI::*handler)(Writer&, Request&);
  std::size_t maxBody = kSmallBodyBytes;
  // May wait on the control centre: runs on the front's share for slow
  // requests.
  bool slow = false;
};

// The path table, in registration order; /logs only with a log ring.
std::vector<Route> Routes(const GatewayAPI& api);

// Who may reach the operator endpoints, and how the front is bounded.
struct ServerOptions {
  FrontLimits limits = {};
  // Host names served besides IP literals, "localhost", single labels and
  // names under .lan, .local and .home.arpa.
  std::vector<std::string> allowedHosts = {};
  // Origins (scheme://host[:port]) whose pages may use the operator endpoints.
  std::vector<std::string> allowedOrigins = {};
  // When set, operator endpoints ask for "Authorization: Bearer <token>".
  std::string operatorToken = {};
  logging::Logger* log = nullptr;  // refusals and cut-offs; may be absent
};

// Where the package leaves a generated operator token.
inline constexpr const char* kOperatorTokenFile = "/etc/ferrolane/operator-token";

// The operator token: server.operator_token, or without it the first line of
// the token file when that exists. "" when there is none.
std::string OperatorToken(const std::string& configured, const std::string& file = kOperatorTokenFile);

// The operator endpoints are every path but the agents' and "/status".
bool IsOperatorPath(const std::string& path);

// The API's HTTP server.
class Server {
 public:
  explicit Server(GatewayAPI api, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host and port (0: any free port); the port bound.
  Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Shutdown; an error when serving ended
  // for another reason.
  Error Serve();
  // Stops accepting and closes idle and half-received connections at once;
  // waits until the requests in progress have been answered or ctx ends,
  // then cancels them: "context deadline exceeded" in that case.
  Error Shutdown(const Context& ctx);

  std::size_t OpenConnections() const;

 private:
  struct Impl;
  GatewayAPI api_;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(GatewayAPI api, ServerOptions options = {});

}  // namespace ferrolane::api

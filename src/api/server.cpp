/*
 * Builds the gateway's HTTP API on top of Front, which does the network work and calls back
 * through hooks. Screen judges a request from its head: pre-flight, Host, route, Origin and
 * operator token, in that order. Plan gives the route's body limit and slow mark, and Dispatch
 * calls the GatewayAPI method the table holds for the path. The table is filled once, when the
 * server is built, and only read after that. Refusals by the guards and events from the front are
 * logged through one shared throttle.
 */
#include "api/server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cctype>
#include <fstream>
#include <map>

namespace ferrolane::api {

const char* const kVersion = FL_VERSION;

namespace {

using logging::Field;

// Authorization has to be listed: browsers do not count it under a wildcard, and a page's
// pre-flight would fail for requests that carry the operator token.
void SetCORS(Writer& w) {
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

const char* DefaultText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "404 page not found";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    case 431: return "request header fields too large";
    default: return "internal server error";
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Through unsigned char, because tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // Strictly longer, so a bare ".lan" does not count as a name under that suffix.
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Tests only the form, one to five digits; HostAllowed cuts the port off and never uses its
// number.
bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

// The last two values of an entry are the body limit and the slow mark that Plan hands on; entries
// without them keep the defaults of Route. Impl calls this once, so logRing must be set before the
// server is built for /logs to exist.
std::vector<Route> Routes(const GatewayAPI& api) {
  std::vector<Route> routes = {
      {"/register", {"POST"}, &GatewayAPI::HandleRegister, kSmallBodyBytes, true},
      {"/heartbeat", {"POST"}, &GatewayAPI::HandleHeartbeat},
      {"/unregister", {"POST"}, &GatewayAPI::HandleUnregister, kSmallBodyBytes, true},
      {"/status", {"GET"}, &GatewayAPI::HandleStatus},
      {"/devices", {"GET"}, &GatewayAPI::HandleDevices},
      {"/router/devices", {"GET"}, &GatewayAPI::HandleRouterDevices},
      {"/router/diagnostics", {"GET"}, &GatewayAPI::HandleRouterDiagnostics},
      {"/auth_status", {"GET"}, &GatewayAPI::HandleAuthStatus},
      {"/operator/register", {"POST"}, &GatewayAPI::HandleOperatorRegister, kSmallBodyBytes, true},
  };
  if (api.logRing != nullptr) routes.push_back({"/logs", {"GET"}, &GatewayAPI::HandleLogs});
  routes.push_back(
      {"/config/agents", {"GET", "PUT", "POST", "DELETE"}, &GatewayAPI::HandleConfigAgents, kAgentListBodyBytes});
  return routes;
}

// Lists the exceptions, so a newly added route falls under the Origin and token guards unless it
// is named here.
bool IsOperatorPath(const std::string& path) {
  return path != "/register" && path != "/heartbeat" && path != "/unregister" && path != "/status";
}

// The configured value wins; otherwise the first line of the file counts, without the blanks
// around it. An empty result means no token is set, and Screen then asks for none.
std::string OperatorToken(const std::string& configured, const std::string& file) {
  if (!configured.empty()) return configured;
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  const auto b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  // For "  abc \r" b is 2 and the last kept character is at 4, so the length is 4 - 2 + 1 = 3.
  return line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
}

// A Host header the API answers to: an IP literal, "localhost", a single
// label, a name under a LAN suffix, or one of the configured names; with or
// without a port. A missing header names nothing a page could rebind.
bool HostAllowed(const std::string& hostHeader, const std::vector<std::string>& allowed) {
  if (hostHeader.empty()) return true;
  std::string host = hostHeader;
  // Brackets mark an IPv6 literal, whose own colons would confuse the port search below.
  // "[::1]:8080" leaves ":8080" as rest and "::1" to check.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !IsPort(rest.substr(1)))) return false;
    return IsIPv6(host.substr(1, close - 1));
  }
  // An IPv6 address without brackets does not get through: either its last group is no port, or a
  // colon remains that IsHostName refuses.
  if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;
    host.erase(colon);
  }
  host = Lower(host);
  // A fully qualified "nas.lan." is the same name as "nas.lan".
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!IsHostName(host)) return false;
  // A page can rebind only a name to another address, never a literal address.
  if (IsIPv4(host)) return true;
  for (const auto& a : allowed) {
    if (Lower(a) == host) return true;
  }
  return host == "localhost" || host.find('.') == std::string::npos || EndsWith(host, ".lan") ||
         EndsWith(host, ".local") || EndsWith(host, ".home.arpa");
}

// An Origin the operator endpoints answer: the request's own host
// or a configured origin.
bool OriginAllowed(const std::string& origin, const std::string& hostHeader, const std::vector<std::string>& allowed) {
  const std::string o = Lower(origin);
  for (const auto& a : allowed) {
    // An Origin header carries no trailing slash, but a configured one may.
    std::string want = Lower(a);
    while (!want.empty() && want.back() == '/') want.pop_back();
    if (o == want) return true;
  }
  const auto scheme = o.find("://");
  if (scheme == std::string::npos || hostHeader.empty()) return false;
  return o.substr(scheme + 3) == Lower(hostHeader);
}

bool TokenMatches(const std::string& header, const std::string& token) {
  static const std::string kScheme = "Bearer ";
  // The scheme may be in any case. Something must follow it, so an empty token never matches.
  if (header.size() <= kScheme.size() || Lower(header.substr(0, kScheme.size())) != "bearer ") return false;
  const std::string given = header.substr(kScheme.size());
  // The length is not secret; the bytes are compared in constant time.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

struct Server::Impl {
  GatewayAPI& api;
  ServerOptions opts;
  std::map<std::string, Route> table;

  // Refusals and cut-offs, each kind at most once per 10 s.
  logging::ThrottledWarnings warnings;

  // Declared last: it is built from opts, and it is destroyed first, while the table and warnings
  // its hooks use are still there.
  Front front;

  Impl(GatewayAPI& a, ServerOptions o)
      : api(a),
        opts(std::move(o)),
        warnings(opts.log),
        front(opts.limits, FrontHooks{
                               [this](Request& r, Writer& w) { return Screen(r, w); },
                               [this](Writer& w, Request& r) { Dispatch(w, r); },
                               [](Writer& w, int status) {
                                 SetCORS(w);
                                 WriteError(w, status, DefaultText(status));
                               },
                               [this](FrontEvent e, const std::string& peer) { Report(Describe(e), peer); },
                               [this](const Request& r) { return Plan(r); },
                           },
              a.clock) {
    for (Route& r : Routes(api)) table.emplace(r.path, std::move(r));
    // The handlers' warnings share this throttle; the pointer is good only as long as this Impl
    // lives.
    api.warnings = &warnings;
  }

  void Report(const std::string& what, const std::string& peer) {
    // The peer goes in a field and not in the text, so the same refusal from many peers stays one
    // kind.
    warnings.Warn(what, what, {Field::String("peer", peer)});
  }

  // Returns true so that Screen can log, answer and stop in one statement.
  bool Refuse(Request& r, Writer& w, int status, const char* message) {
    Report(std::string("request refused: ") + message, r.RemoteAddr());
    WriteError(w, status, message);
    return true;
  }

  // Runs before the body is read: CORS, pre-flight, the guards and the path
  // table. True when the answer is written.
  bool Screen(Request& r, Writer& w) {
    SetCORS(w);
    // Answered before the guards, because a browser sends a pre-flight without the Authorization
    // header.
    if (r.method == "OPTIONS") {
      w.status = 200;
      return true;
    }
    const std::string host = r.Header("Host");
    if (!HostAllowed(host, opts.allowedHosts)) return Refuse(r, w, 403, "forbidden: host not allowed");

    auto it = table.find(r.path);
    bool allowed = false;
    if (it != table.end()) {
      for (const auto& m : it->second.methods) allowed = allowed || m == r.method;
    }
    if (!allowed) {
      // A wrong path or method is answered without a warning, unlike the refusals by the guards.
      WriteError(w, it == table.end() ? 404 : 405, it == table.end() ? DefaultText(404) : "method not allowed");
      return true;
    }

    if (!opts.operatorToken.empty()) {
      // Set before agent paths return below, so their handlers can also see whether the caller
      // holds the token.
      r.operatorToken = TokenMatches(r.Header("Authorization"), opts.operatorToken);
    }
    if (!IsOperatorPath(r.path)) return false;
    // Reads too: with every answer open to any origin, a page of another site
    // could otherwise read the agents' keys.
    const std::string* origin = FindHeader(r.headers, "Origin");
    if (origin != nullptr && !OriginAllowed(*origin, host, opts.allowedOrigins)) {
      return Refuse(r, w, 403, "forbidden: cross-site request refused");
    }
    if (!opts.operatorToken.empty() && !r.operatorToken) {
      return Refuse(r, w, 401, "unauthorized: operator token required");
    }
    return false;
  }

  // The screen has found the route.
  RequestPlan Plan(const Request& r) const {
    auto it = table.find(r.path);
    if (it == table.end()) return {};
    return {it->second.maxBody, it->second.slow};
  }

  void Dispatch(Writer& w, Request& r) {
    SetCORS(w);
    auto it = table.find(r.path);
    if (it == table.end()) return WriteError(w, 404, DefaultText(404));
    (api.*(it->second.handler))(w, r);
  }
};

// Impl keeps a reference, so it is given the member api_; the parameter is gone once the
// constructor returns.
Server::Server(GatewayAPI api, ServerOptions options)
    : api_(api), impl_(std::make_unique<Impl>(api_, std::move(options))) {}

// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
Server::~Server() = default;

Result<int> Server::Bind(const std::string& host, int port) { return impl_->front.Bind(host, port); }

Error Server::Serve() { return impl_->front.Serve(); }

Error Server::Shutdown(const Context& ctx) { return impl_->front.Shutdown(ctx); }

std::size_t Server::OpenConnections() const { return impl_->front.OpenConnections(); }

std::unique_ptr<Server> NewServer(GatewayAPI api, ServerOptions options) {
  return std::make_unique<Server>(std::move(api), std::move(options));
}

}  // namespace ferrolane::api

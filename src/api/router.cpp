#include "api/router.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace ferrolane::api {

const char* const kVersion = FL_VERSION;

namespace {

const std::chrono::steady_clock::time_point startInstant = std::chrono::steady_clock::now();

constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Connections served at once; one thread each, so a slow registration never
// holds up a heartbeat. Far above what a LAN's agents and operators open,
// and small enough for a router's memory; further connections wait in the
// listen backlog.
constexpr std::size_t kMaxConnections = 128;

using Handled = httplib::Server::HandlerResponse;

void SetCORS(Writer& w) {
  static const std::pair<const char*, const char*> kHeaders[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
  };
  for (const auto& [k, v] : kHeaders) {
    w.headers.erase(k);
    w.set_header(k, v);
  }
}

bool HasBody(const httplib::Request& req) {
  return req.get_header_value<uint64_t>("Content-Length") > 0 || req.has_header("Transfer-Encoding");
}

const char* DefaultText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "404 page not found";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    default: return "internal server error";
  }
}

// Methods the server library parses; any other ends as its own 400.
bool KnownToLibrary(const std::string& method) {
  static const char* const kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  for (const char* m : kMethods) {
    if (method == m) return true;
  }
  return false;
}

}  // namespace

std::chrono::steady_clock::time_point StartInstant() { return startInstant; }

std::vector<Route> Routes(const GatewayAPI& api) {
  std::vector<Route> routes = {
      {"/register", {"POST"}, &GatewayAPI::HandleRegister},
      {"/heartbeat", {"POST"}, &GatewayAPI::HandleHeartbeat},
      {"/unregister", {"POST"}, &GatewayAPI::HandleUnregister},
      {"/status", {"GET"}, &GatewayAPI::HandleStatus},
      {"/devices", {"GET"}, &GatewayAPI::HandleDevices},
      {"/router/devices", {"GET"}, &GatewayAPI::HandleRouterDevices},
      {"/router/diagnostics", {"GET"}, &GatewayAPI::HandleRouterDiagnostics},
      {"/auth_status", {"GET"}, &GatewayAPI::HandleAuthStatus},
  };
  if (api.logRing != nullptr) routes.push_back({"/logs", {"GET"}, &GatewayAPI::HandleLogs});
  routes.push_back({"/config/agents", {"GET", "PUT", "POST", "DELETE"}, &GatewayAPI::HandleConfigAgents});
  return routes;
}

// One thread per connection, at most kMaxConnections at a time. The server
// library makes a queue per listen and calls shutdown once accepting has
// stopped: it returns when every connection has been served.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
  };

  explicit ConnectionThreads(std::size_t limit) : limit_(limit), s_(std::make_shared<State>()) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->running < limit_; });
      ++s_->running;
    }
    try {
      std::thread([s = s_, fn] {
        fn();
        std::lock_guard lock(s->mu);
        --s->running;
        s->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop it.
      fn();
      std::lock_guard lock(s_->mu);
      --s_->running;
    }
  }

  void shutdown() override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->running == 0; });
  }

 private:
  const std::size_t limit_;
  std::shared_ptr<State> s_;
};

struct Router::Impl {
  GatewayAPI& api;
  std::map<std::string, Route> table;
  httplib::Server srv;
  HangupWatcher watcher;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
  bool served = false;

  explicit Impl(GatewayAPI& a) : api(a) {
    for (Route& r : Routes(api)) table.emplace(r.path, std::move(r));
    srv.set_payload_max_length(kMaxBodyBytes);
    // Headers and body leave in separate writes; without this the body
    // waits for the peer's delayed acknowledgement (about 40 ms).
    srv.set_tcp_nodelay(true);
    srv.new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
    srv.set_pre_routing_handler([this](const httplib::Request& req, Writer& w) { return Front(req, w); });
    srv.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request& req, Writer& w) {
          return LibraryError(req, w);
        }));
    srv.set_exception_handler([](const httplib::Request&, Writer& w, std::exception_ptr) {
      WriteError(w, 500, DefaultText(500));
    });
    auto dispatch = [this](const httplib::Request& req, Writer& w) { Dispatch(req, w); };
    srv.Get(".*", dispatch);
    srv.Post(".*", dispatch);
    srv.Put(".*", dispatch);
    srv.Delete(".*", dispatch);
  }

  // Answers 404 or 405 and returns false unless the table serves the method
  // on the path.
  bool CheckRoute(const std::string& method, const std::string& path, bool unreadBody, Writer& w) {
    auto it = table.find(path);
    bool allowed = false;
    if (it != table.end()) {
      for (const auto& m : it->second.methods) allowed = allowed || m == method;
    }
    if (allowed) return true;
    if (it == table.end()) {
      WriteError(w, 404, DefaultText(404));
    } else {
      WriteError(w, 405, "method not allowed");
    }
    // The body stays unread on the connection; the client must not reuse it.
    if (unreadBody) w.set_header("Connection", "close");
    return false;
  }

  Handled Front(const httplib::Request& req, Writer& w) {
    SetCORS(w);
    if (req.method == "OPTIONS") {
      w.status = 200;
      return Handled::Handled;
    }
    return CheckRoute(req.method, req.path, HasBody(req), w) ? Handled::Unhandled : Handled::Handled;
  }

  // The library's own failures (unparsable requests, bodies over the limit)
  // in the API's error form. Answers the handlers wrote pass unchanged.
  Handled LibraryError(const httplib::Request& req, Writer& w) {
    if (w.has_header("Content-Type")) return Handled::Unhandled;
    SetCORS(w);
    if (req.path.empty() && !req.method.empty() && !KnownToLibrary(req.method) && !req.target.empty() &&
        req.target[0] == '/') {
      // A method the library refuses to parse: give it the table's answer.
      std::string path = httplib::detail::decode_url(req.target.substr(0, req.target.find('?')), false);
      CheckRoute(req.method, path, true, w);
      return Handled::Handled;
    }
    WriteError(w, w.status, DefaultText(w.status));
    return Handled::Handled;
  }

  void Dispatch(const httplib::Request& req, Writer& w) {
    auto it = table.find(req.path);
    if (it == table.end()) {  // the front has answered already
      WriteError(w, 404, DefaultText(404));
      return;
    }
    Request r(req, &watcher);
    (api.*(it->second.handler))(w, r);
  }
};

Router::Router(GatewayAPI api) : api_(api), impl_(std::make_unique<Impl>(api_)) {}

Router::~Router() = default;

Result<int> Router::Bind(const std::string& host, int port) {
  // An empty host means every local address: IPv6 and, through mapped
  // addresses, IPv4; hosts without IPv6 fall back to IPv4 alone.
  std::vector<std::string> candidates = host.empty() ? std::vector<std::string>{"::", "0.0.0.0"}
                                                     : std::vector<std::string>{host};
  int err = 0;
  for (const auto& h : candidates) {
    errno = 0;
    int bound = port == 0 ? impl_->srv.bind_to_any_port(h) : (impl_->srv.bind_to_port(h, port) ? port : -1);
    if (bound >= 0) return {bound, {}};
    err = errno;
    if (err == EADDRINUSE || err == EACCES) break;
  }
  std::string why = err != 0 ? std::strerror(err) : "cannot bind";
  return {-1, Error::New("listen tcp " + host + ":" + std::to_string(port) + ": bind: " + why)};
}

Error Router::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
    impl_->serving = true;
  }
  errno = 0;
  bool ok = impl_->srv.listen_after_bind();
  int err = errno;
  std::lock_guard lock(impl_->mu);
  impl_->served = true;
  impl_->cv.notify_all();
  if (ok || impl_->stopping) return {};
  return Error::New(std::string("accept: ") + (err != 0 ? std::strerror(err) : "server stopped"));
}

Error Router::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    if (!impl_->serving) return {};
  }
  // Declared before the lock: the hook must not be reset while its callback
  // could be waiting for the lock.
  auto hook = ctx.OnDone([this] {
    std::lock_guard l(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  bool stopped = false;
  while (!impl_->served && !ctx.Done()) {
    // The library ignores a stop before its accept loop has begun, and may
    // not be stopped twice.
    if (!stopped && impl_->srv.is_running()) {
      impl_->srv.stop();
      stopped = true;
    }
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return impl_->served ? Error() : ctx.Err();
}

std::unique_ptr<Router> NewRouter(GatewayAPI api) {
  return std::make_unique<Router>(std::move(api));
}

}  // namespace ferrolane::api

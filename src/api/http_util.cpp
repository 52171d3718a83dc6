#include "api/http_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ferrolane::api {

// --- Answers ---

void WriteJSON(Writer& w, const ordered_json& value) {
  w.status = 200;
  w.headers.erase("Content-Type");
  w.set_content(jsonx::Marshal(value) + "\n", "application/json");
}

void WriteError(Writer& w, int status, std::string_view message) {
  w.headers.erase("Content-Length");
  w.headers.erase("Content-Type");
  w.headers.erase("X-Content-Type-Options");
  w.set_header("X-Content-Type-Options", "nosniff");
  w.status = status;
  std::string body(message);
  body += '\n';
  w.set_content(std::move(body), "text/plain; charset=utf-8");
}

ordered_json Envelope(std::string_view message, ordered_json result) {
  ordered_json env = ordered_json::object();
  env["code"] = 200;
  env["message"] = std::string(message);
  env["result"] = std::move(result);
  env["success"] = true;
  return env;
}

ordered_json EnvelopeWithoutResult(std::string_view message) {
  ordered_json env = ordered_json::object();
  env["code"] = 200;
  env["message"] = std::string(message);
  env["success"] = true;
  return env;
}

// --- Bodies ---

namespace {

// As deep as the reference JSON reader of the agents' side goes.
constexpr int kMaxDepth = 10000;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Nesting depth of the first value only, counted without parsing it.
bool TooDeep(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;
    }
  }
  return false;
}

std::string ParseMessage(const json::parse_error& e) {
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!msg.empty() && msg[0] == '[') {
    auto end = msg.find("] ");
    if (end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

}  // namespace

Result<json> DecodeBody(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  if (start == body.size()) return {json(), Error::New("empty body")};
  if ((body[start] == '[' || body[start] == '{') && TooDeep(body.substr(start))) {
    return {json(), Error::New("exceeded max depth")};
  }
  // The stream reader stops after the first value, leaving the rest unread.
  std::istringstream in{std::string(body.substr(start))};
  json value;
  try {
    in >> value;
  } catch (const json::parse_error& e) {
    return {json(), Error::New(ParseMessage(e))};
  } catch (const json::exception& e) {
    return {json(), Error::New(e.what())};
  }
  return {std::move(value), {}};
}

Error ExpectObject(const json& value, std::string_view recordName) {
  if (value.is_object() || value.is_null()) return {};
  return Error::New("cannot decode " + std::string(value.type_name()) + " into " + std::string(recordName));
}

Error DecodeStringField(const json& obj, std::string_view key, std::string& out) {
  const json* m = jsonx::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) {
    return Error::New("cannot decode " + std::string(m->type_name()) + " into member \"" + std::string(key) +
                      "\" of type string");
  }
  out = m->get<std::string>();
  return {};
}

// --- Addresses ---

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport) {
  auto fail = [&](const char* why) {
    return Result<std::pair<std::string, std::string>>{{}, Error::New("address " + hostport + ": " + why)};
  };
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 != colon) return fail(close + 1 == hostport.size() ? "missing port in address"
                                                                     : "too many colons in address");
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  return {{host, hostport.substr(colon + 1)}, {}};
}

// --- Finding a request's connection ---

namespace {

bool SameEndpoint(const sockaddr_storage& sa, const std::string& addr, int port) {
  std::string host = addr.substr(0, addr.find('%'));  // zone of a link-local address
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    in_addr want{};
    return ntohs(in.sin_port) == port && inet_pton(AF_INET, host.c_str(), &want) == 1 &&
           want.s_addr == in.sin_addr.s_addr;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    in6_addr want{};
    return ntohs(in6.sin6_port) == port && inet_pton(AF_INET6, host.c_str(), &want) == 1 &&
           std::memcmp(&want, &in6.sin6_addr, sizeof want) == 0;
  }
  return false;
}

int PortOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return -1;
}

}  // namespace

// The server library does not hand its socket to handlers, but the request
// carries both ends' addresses, and while the handler runs the connection
// is open, so exactly one descriptor of this process has them.
int FindConnectionFD(const httplib::Request& r) {
  if (r.remote_port < 0 || r.local_port < 0) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  const int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (PortOf(local) != r.local_port) continue;
    sockaddr_storage peer{};
    len = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (SameEndpoint(peer, r.remote_addr, r.remote_port)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// --- Hang-up watcher ---

struct HangupWatcher::State {
  int epfd = -1;
  int wakefd = -1;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::map<std::uint64_t, CancelFunc> watches;
  std::uint64_t next = 1;  // 0 marks the wake-up descriptor
  std::thread thread;

  void Run() {
    epoll_event events[16];
    while (!stopping.load()) {
      int n = epoll_wait(epfd, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == 0) continue;
        CancelFunc cancel;
        bool found = false;
        {
          std::lock_guard lock(mu);
          auto it = watches.find(id);
          if (it != watches.end()) {
            cancel = it->second;
            found = true;
          }
        }
        // Outside the lock: cancelling runs the context's hooks, which may
        // kill a script run.
        if (found) cancel();
      }
    }
  }
};

HangupWatcher::HangupWatcher() : state_(std::make_shared<State>()) {
  state_->epfd = epoll_create1(EPOLL_CLOEXEC);
  state_->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epfd < 0 || state_->wakefd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(state_->epfd, EPOLL_CTL_ADD, state_->wakefd, &ev);
  state_->thread = std::thread([s = state_] { s->Run(); });
}

HangupWatcher::~HangupWatcher() {
  state_->stopping.store(true);
  if (state_->wakefd >= 0) {
    std::uint64_t one = 1;
    (void)!write(state_->wakefd, &one, sizeof one);
  }
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->epfd >= 0) close(state_->epfd);
  if (state_->wakefd >= 0) close(state_->wakefd);
}

std::uint64_t HangupWatcher::Add(int fd, CancelFunc cancel) {
  if (state_->epfd < 0 || fd < 0) return 0;
  std::lock_guard lock(state_->mu);
  std::uint64_t id = state_->next++;
  epoll_event ev{};
  // Only the peer's close or reset counts: a pipelined next request is data,
  // not a hang-up.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(state_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  state_->watches.emplace(id, std::move(cancel));
  return id;
}

void HangupWatcher::Remove(std::uint64_t id, int fd) {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  epoll_ctl(state_->epfd, EPOLL_CTL_DEL, fd, nullptr);
  state_->watches.erase(id);
}

// --- Request ---

struct Request::Watch {
  HangupWatcher* watcher = nullptr;
  std::uint64_t id = 0;
  int fd = -1;
  ~Watch() {
    if (watcher != nullptr) watcher->Remove(id, fd);
  }
};

Request::Request(const httplib::Request& h, HangupWatcher* watcher)
    : http(h), watcher_(watcher), ctx_(WithCancel(Context::Background())) {}

Request::~Request() {
  watch_.reset();
  ctx_.second();
}

std::string Request::RemoteAddr() const {
  // IPv4 peers of the dual-stack socket arrive as mapped IPv6 addresses.
  const std::string& a = http.remote_addr;
  if (a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) {
    return JoinHostPort(a.substr(7), http.remote_port);
  }
  return JoinHostPort(a, http.remote_port);
}

const Context& Request::Ctx() {
  if (!watch_) {
    watch_ = std::make_unique<Watch>();
    if (watcher_ != nullptr) {
      int fd = FindConnectionFD(http);
      std::uint64_t id = watcher_->Add(fd, ctx_.second);
      if (id != 0) {
        watch_->watcher = watcher_;
        watch_->id = id;
        watch_->fd = fd;
      }
    }
  }
  return ctx_.first;
}

}  // namespace ferrolane::api

// The front's bounds: slow senders, connection caps, head limits, keep-alive
// and shutdown, over real sockets with small limits.
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>

#include "api_fixture.h"
#include "core/config_manager.h"
#include "pkg/logbuf/ringbuffer.h"
#include "pkg/logbuf/sink.h"
#include "pkg/logging/logger.h"
#include "support/fake_clock.h"
#include "support/files.h"

namespace ferrolane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A logger that writes into an in-memory ring, so a test can count what the server logged. The
// ring must stay declared before the logger, because members are initialised in declaration order
// and the logger's initialiser reads it.
struct CapturedLog {
  std::shared_ptr<logbuf::RingBuffer> ring = logbuf::New(1000);
  logging::Logger log{{logbuf::NewCore(ring, logging::Level::kDebug)}};
  // Compares whole messages, so an entry with anything added to the text is not counted.
  int Count(const std::string& message) const {
    int n = 0;
    for (const auto& e : ring->Query(0, "", {}, "")) n += e.Message == message;
    return n;
  }
};

// A connection from the given loopback address (127.0.0.0/8 all reach the
// server, so tests can stand for several clients).
int ConnectFrom(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  // The source port is still 0 from the zeroed struct, so the kernel picks a free one and only the
  // address is fixed.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{20, 0};  // a safety net against a hung test, not a timing check
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server has closed the connection (end of stream or reset).
bool ClosedByServer(int fd) {
  char c;
  // Bytes that arrive before the close, such as an error answer, are read and dropped until the
  // stream ends.
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n == 0) return true;
    // A receive timeout ends up here with a different errno, so a connection the server keeps open
    // gives false instead of blocking the test for good.
    if (n < 0) return errno == ECONNRESET;
  }
}

// The result of the write is dropped: a refused connection shows up in the returned text, and the
// caps test takes an empty one as "try again".
std::string Exchange(int fd, const std::string& req) {
  (void)!write(fd, req.data(), req.size());
  return ApiServer::ReadResponse(fd);
}

// A complete request with no body. It has no Connection header, so by the HTTP/1.1 default the
// connection stays open and the same socket can carry further requests.
const std::string kStatus = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Forty-one connections with unfinished heads stand against two workers. If each held a worker, an
// ordinary request would find none free, so the test asks for one answer first and only then
// checks that the slow senders are closed.
TEST(FrontLimits, SlowSendersAreCutOffWhileOthersAreServed) {
  CapturedLog cap;
  ApiServer::Options o;
  o.router.log = &cap.log;
  // Short enough for the cut-off to happen in real time while the test runs.
  o.router.limits.requestDeadline = 300ms;
  o.router.limits.workers = 2;
  ApiServer s(o);

  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(ConnectFrom(s.port, ("127.0.0." + std::to_string(2 + i % 8)).c_str()));
    (void)!write(slow.back(), "GET /status HTTP/1.1\r\nHo", 24);
  }
  // One more trickles a byte at a time, never finishing its head.
  int trickle = ConnectFrom(s.port, "127.0.0.20");
  auto trickler = std::async(std::launch::async, [trickle] {
    (void)!write(trickle, "GET /status HTTP/1.1\r\n", 22);
    // The 2000 rounds last at least 20 seconds, far beyond the 300 ms deadline. The loop can run
    // to its end only if incoming bytes keep extending the deadline, and that gives false.
    for (int i = 0; i < 2000; ++i) {
      // MSG_NOSIGNAL turns a send on a closed connection into an error return. Without it SIGPIPE
      // would end the whole test process.
      if (send(trickle, "x", 1, MSG_NOSIGNAL) != 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  });

  auto r = s.Client().Get("/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  for (int fd : slow) {
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);
  }
  // get() also waits for the sending thread to end, so the descriptor is closed below only when
  // nobody uses it any more.
  EXPECT_TRUE(trickler.get()) << "a trickling sender kept its connection";
  close(trickle);
  // Logged, but not once per connection.
  EXPECT_EQ(cap.Count("connection cut off: request not received in time"), 1);
}

// The two caps are told apart by numbers: at most four connections from one address and six in
// all. Each refusal is provoked while the other cap still has room.
TEST(FrontLimits, ConnectionCapsRefuseNewConnectionsOnly) {
  CapturedLog cap;
  ApiServer::Options o;
  o.router.log = &cap.log;
  o.router.limits.maxConnections = 6;
  o.router.limits.maxPerClient = 4;
  ApiServer s(o);

  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(ConnectFrom(s.port, "127.0.0.2"));
  // The answer proves the four are registered before the next connects.
  EXPECT_THAT(Exchange(held[0], kStatus), StartsWith("HTTP/1.1 200"));
  // Only four connections are open in all, so the total of six still has room and the refusal must
  // come from the cap per client.
  int fifth = ConnectFrom(s.port, "127.0.0.2");
  EXPECT_TRUE(ClosedByServer(fifth));
  close(fifth);

  // Two from a second address fill the total to six while that address stays under its own cap of
  // four.
  held.push_back(ConnectFrom(s.port, "127.0.0.3"));
  held.push_back(ConnectFrom(s.port, "127.0.0.3"));
  // held[5] connected last, so its answer shows that all six are in place before the seventh
  // tries.
  EXPECT_THAT(Exchange(held[5], kStatus), StartsWith("HTTP/1.1 200"));
  // This address has no connection yet, so only the total can refuse it.
  int seventh = ConnectFrom(s.port, "127.0.0.4");
  EXPECT_TRUE(ClosedByServer(seventh));
  close(seventh);

  // Those in place keep being served.
  for (int fd : held) EXPECT_THAT(Exchange(fd, kStatus), StartsWith("HTTP/1.1 200"));
  // The log is counted before the retries at the end of the test, since those may be refused too
  // and add lines.
  EXPECT_EQ(cap.Count("connection refused: too many connections from this client"), 1);
  EXPECT_EQ(cap.Count("connection refused: too many open connections"), 1);

  // A closed connection frees its place.
  close(held.back());
  // Dropped from the list so that the final loop does not close the descriptor again; by then its
  // number may belong to a newer socket.
  held.pop_back();
  std::string answer;
  // The server notices the close in its own time, so a fresh connection is tried up to 100 times
  // with 20 ms between tries. An empty answer means the place was not free yet.
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    int fd = ConnectFrom(s.port, "127.0.0.4");
    answer = Exchange(fd, kStatus);
    close(fd);
    if (answer.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  for (int fd : held) close(fd);
}

// Malformed or oversized requests are sent as raw bytes, because a client library would not
// produce them. Each must get its own status and, where one is given, the plain text body.
TEST(FrontLimits, HeadsAndBodies) {
  ApiServer::Options o;
  o.router.limits.maxHeaders = 10;
  o.router.limits.maxHeadBytes = 2048;
  ApiServer s(o);
  std::string manyHeaders;
  // Eleven short headers come to 89 bytes, so they pass the limit of ten headers while staying far
  // below the 2048 bytes allowed for a head.
  for (int i = 0; i < 11; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  // An empty body here means that the body is not checked. In the chunked case the sizes are
  // hexadecimal: 5 covers the first piece and 16 stands for the 22 bytes of the second. The 401
  // shows that the pieces were joined into readable JSON, since a broken record would give 400.
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // status line prefix
    std::string body;
  } cases[] = {
      {"eleven headers", "GET /status HTTP/1.1\r\n" + manyHeaders + "\r\n", "HTTP/1.1 431",
       "request header fields too large\n"},
      {"long header", "GET /status HTTP/1.1\r\nX: " + std::string(3000, 'a') + "\r\n\r\n", "HTTP/1.1 431", ""},
      {"long request line", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414",
       "request URI too long\n"},
      {"no version", "GET /status\r\n\r\n", "HTTP/1.1 400", "bad request\n"},
      {"header without colon", "GET /status HTTP/1.1\r\nHost\r\n\r\n", "HTTP/1.1 400", "bad request\n"},
      {"bad length", "POST /heartbeat HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400", "bad request\n"},
      {"length and chunks", "POST /heartbeat HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400", "bad request\n"},
      {"two transfer codings",
       "POST /heartbeat HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", "bad request\n"},
      {"chunked body is read", "POST /heartbeat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"mac\r\n"
       "16\r\n\":\"aa:00:00:00:00:01\"}\r\n0\r\n\r\n", "HTTP/1.1 401", "unauthorized: "},
      {"length announced over the limit", "POST /heartbeat HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413", "request body too large\n"},
      {"HTTP/1.0 closes", "GET /status HTTP/1.0\r\n\r\n", "HTTP/1.1 200", ""},
  };
  for (const auto& tc : cases) {
    std::string raw = s.Raw(tc.request);
    EXPECT_THAT(raw, StartsWith(tc.want)) << tc.name;
    if (!tc.body.empty()) {
      EXPECT_THAT(raw.substr(raw.find("\r\n\r\n") + 4), StartsWith(tc.body)) << tc.name;
    }
    // A browser lets a page read a cross-origin answer only when this header is present, so the
    // refusals must carry it as well.
    if (tc.want != "HTTP/1.1 200" && tc.want != "HTTP/1.1 401") {
      EXPECT_THAT(raw, HasSubstr("Access-Control-Allow-Origin: *\r\n")) << tc.name;
    }
  }
}

// Covers one connection through its life: two requests sent together, two answers in the order
// asked, then a close after 200 ms without traffic.
TEST(FrontLimits, KeepAlivePipeliningAndIdleLimit) {
  ApiServer::Options o;
  o.router.limits.idleLimit = 200ms;
  ApiServer s(o);
  int fd = s.Connect();
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Two requests in one write: two answers, in order.
  const std::string two = kStatus + "GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!write(fd, two.data(), two.size());
  // Both answers may arrive in one read.
  std::string both;
  char buf[4096];
  // The message of the device list marks the second answer, so reading goes on until it has
  // arrived, however the bytes are split between reads.
  while (both.find("获取设备列表成功") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An early close or the timeout also ends the loop; the checks below then fail and the first
    // of them prints what did arrive.
    if (n <= 0) break;
    both.append(buf, static_cast<std::size_t>(n));
  }
  // The search starts at 1 to pass over the first status line at position 0, so it finds where the
  // second answer begins. With a single answer it gives npos.
  const std::size_t split = both.find("HTTP/1.1 ", 1);
  ASSERT_NE(split, std::string::npos) << both;
  const std::string first = both.substr(0, split);
  const std::string second = both.substr(split);
  EXPECT_THAT(first, HasSubstr("网关运行正常"));
  EXPECT_THAT(second, HasSubstr("获取设备列表成功"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("Connection: close")));
  // Then, left idle, the connection is closed.
  EXPECT_TRUE(ClosedByServer(fd));
  close(fd);
}

// The connections' limits run on the server's clock: an idle connection
// stays open while real time passes, and is closed once that clock has
// passed the idle limit.
TEST(FrontLimits, TheIdleLimitRunsOnTheServersClock) {
  // The test keeps its own share of the clock so that it can move it after the server has been
  // started with it.
  auto clock = std::make_shared<FakeClock>();
  ApiServer::Options o;
  o.clock = clock;
  // An hour cannot pass in real time during the test, so a close can only be the effect of moving
  // the fake clock.
  o.router.limits.idleLimit = 1h;
  ApiServer s(o);
  int fd = s.Connect();
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_THAT(Exchange(fd, kStatus), HasSubstr("网关运行正常"));
  std::this_thread::sleep_for(300ms);  // the front looks at its connections every 100 ms
  EXPECT_EQ(s.router->OpenConnections(), 1u);
  // The clock is moved once, by exactly the limit, so reaching the limit must be enough to close
  // the connection.
  clock->Advance(1h);
  EXPECT_TRUE(ClosedByServer(fd));
  close(fd);
}

// Empty lines ahead of a request line must be skipped, whether they end in CRLF, in a bare LF or
// in a mix of both. A front that waited for more input after them would never answer, and the
// receive timeout would turn that into a failure.
TEST(FrontLimits, BlankLinesBeforeAPipelinedRequestDoNotHoldItBack) {
  ApiServer s;
  for (const std::string lead : {"\r\n\r\n", "\n\n\n", "\r\n\n\r\n"}) {
    int fd = s.Connect();
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // In one write: nothing more comes until the answer does.
    EXPECT_THAT(Exchange(fd, lead + kStatus), HasSubstr("网关运行正常"));
    close(fd);
  }
}

// Shutdown meets two kinds of connection at once: twenty without a complete request, and one whose
// registration is stuck in a script. The first are closed; the second gets the grace period and is
// then cancelled, and must leave nothing behind.
TEST(FrontLimits, ShutdownClosesIdleConnectionsAtOnceAndCancelsOverdueRequests) {
  ApiServer s;
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  // Only the redsocks start is taken over; for other scripts the hook returns no step.
  s.sys.SetHook([&](const Context& ctx, const system::RouterAction& a) -> std::optional<system::RouterStep> {
    if (a.script != "start-redsocks.sh") return std::nullopt;
    // A promise can be set only once, so a second start of the script would throw here.
    started.set_value();
    // Returns only when the request's context ends. The registration can therefore not finish by
    // itself, and the shutdown has to cancel it.
    ctx.Wait();
    cancelled = true;
    return system::RouterStep::Fail("cancelled");
  });
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(ConnectFrom(s.port, "127.0.0.5"));
    // Even-numbered connections have sent part of a request line, odd ones nothing at all. Both
    // kinds must be closed.
    if (i % 2 == 0) (void)!write(idle.back(), "GET /sta", 8);
  }
  auto busy = std::async(std::launch::async, [&] {
    return s.Client().Post("/register", ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01"), "application/json");
  });
  // Waits until the script is running, so that the shutdown is sure to find a request in progress.
  started.get_future().wait();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  // The stuck registration outlasts the 300 ms, so the shutdown must report that its deadline
  // passed.
  Error err = s.router->Shutdown(ctx);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  for (int fd : idle) {
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);
  }
  // The registration must have ended before the flag, the ledger and the process list are looked
  // at.
  auto r = busy.get();
  EXPECT_TRUE(cancelled);
  // The cancelled registration undid what it held.
  EXPECT_TRUE(s.ledger.leases.empty());
  // One start and nothing still running: the cancelled script was neither tried again nor left
  // behind.
  EXPECT_EQ(s.sys.Lines("start-redsocks.sh").size(), 1u);
  EXPECT_TRUE(s.sys.Running().empty());
  (void)r;
}

// Content-Length is taken from the body itself, so the two agree whatever the caller passes, and
// an empty body is announced as 0.
std::string Request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Everything after the blank line that ends the head, or an empty string when no complete head
// arrived.
std::string BodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Bodies are limited in two ways, by bytes and by the depth and number of JSON values. The cases
// cross each limit on its own, and a full list of 1000 agents must still pass.
TEST(FrontLimits, EachRouteReadsNoMoreThanItNeeds) {
  TempDir dir;
  core::ConfigManager cm(dir.Write("config.yaml",
                                   "allowed_agents:\n  - api_key: key-a\n    api_secret: secret-a\n    agent_id: agent-a\n"));
  ASSERT_FALSE(cm.Load().err);
  ApiServer s({.cm = &cm});
  // Set before any request is sent: none of the cases may get as far as asking the control centre
  // for a proxy.
  EXPECT_CALL(s.central, AcquireProxy).Times(0);

  // What a real agent list of 1000 takes: 32-character keys, 64-character
  // secrets.
  std::string agents = "[";
  for (int i = 0; i < 1000; ++i) {
    // Four digits and the terminating zero fit, as i stays below 1000. The digits bring the key to
    // 28 + 4 = 32 characters and the secret to 60 + 4 = 64.
    char id[8];
    std::snprintf(id, sizeof id, "%04d", i);
    agents += std::string(i ? "," : "") + R"({"api_key":")" + std::string(28, 'k') + id + R"(","api_secret":")" +
              std::string(60, 's') + id + R"(","agent_id":"agent-)" + id + R"(","agent_name":"Shop )" + id +
              R"( front desk"})";
  }
  agents += "]";
  // Leaves at least half of the byte limit free for lists with longer names.
  EXPECT_LT(agents.size(), api::kAgentListBodyBytes / 2);
  // Packs in as many tiny values as the byte limit allows. The last ",{}" is added at limit - 5
  // bytes at most, giving limit - 2, and the closing bracket makes limit - 1. So the list passes
  // the byte check and must be stopped by the count of values.
  std::string emptyObjects = "[{}";
  while (emptyObjects.size() < api::kAgentListBodyBytes - 4) emptyObjects += ",{}";
  emptyObjects += "]";
  // The key is not in the configuration, so 401 shows that the padded record was read and decoded
  // before the agent was refused.
  const std::string heartbeat = R"({"api_key":"key-x","api_secret":"s","mac":"aa:00:00:00:00:01"})";
  std::string zeros = "0";
  for (int i = 1; i < 300; ++i) zeros += ",0";

  // The status is the bare code; the loop puts "HTTP/1.1 " before it. In the chunked case the size
  // 1001 is hexadecimal for 4097, one byte over 4 KiB, so the limit must hold without a
  // Content-Length.
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // its start
  } cases[] = {
      // Refused on the head alone: the body is never sent.
      {"registration over 4 KiB",
       "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(api::kSmallBodyBytes + 1) +
           "\r\n\r\n",
       "413", "request body too large\n"},
      {"a chunked registration over 4 KiB",
       "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" +
           std::string(api::kSmallBodyBytes + 1, ' ') + "\r\n0\r\n\r\n",
       "413", "request body too large\n"},
      {"a body to /status", Request("GET", "/status", std::string(api::kSmallBodyBytes + 1, ' ')), "413", ""},
      {"a list over its limit",
       "PUT /config/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(api::kAgentListBodyBytes + 1) + "\r\n\r\n",
       "413", "request body too large\n"},
      {"a heartbeat of 4 KiB", Request("POST", "/heartbeat", heartbeat + std::string(4096 - heartbeat.size(), ' ')),
       "401", "unauthorized: "},
      {"a record nested too deep", Request("POST", "/heartbeat", "{\"x\":" + std::string(40, '[') + "}"), "400",
       "bad request: exceeded max depth\n"},
      {"a record of too many values", Request("POST", "/heartbeat", R"({"api_key":"key-a","x":[)" + zeros + "]}"), "400",
       "bad request: exceeded max element count\n"},
      {"a registration of too many values",
       Request("POST", "/register", R"({"x":[)" + [] {
                 std::string v = "{}";
                 for (int i = 1; i < 300; ++i) v += ",{}";
                 return v;
               }() + "]}"),
       "400", "bad request\n"},
      {"the flood's shape, within the byte limit", Request("PUT", "/config/agents", emptyObjects), "400",
       "bad request: exceeded max element count\n"},
      {"1000 agents", Request("PUT", "/config/agents", agents), "200", "{\"code\":200"},
  };
  for (const auto& tc : cases) {
    const std::string answer = s.Raw(tc.request);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + tc.status)) << tc.name;
    EXPECT_THAT(BodyOf(answer), StartsWith(tc.body)) << tc.name;
  }
  // The configuration file held one agent, so this count shows that the accepted list took its
  // place.
  EXPECT_EQ(cm.GetAgents()->size(), 1000u);
  EXPECT_THAT(s.sys.Lines(), ::testing::IsEmpty()) << "no lookup, no script";
}

// A control centre that answers nobody until it is opened, counting who
// waits on it.
struct StalledCentre {
  // Guards the two counters and the flag, which the server's workers and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // The highest value "inside" has reached, which shows a limit passed even for a moment.
  int most = 0;
  bool open = false;

  // The installed action keeps a pointer to this object, so it must not be moved, nor destroyed
  // while calls can still arrive.
  explicit StalledCentre(MockCentralClient& c) {
    ON_CALL(c, AcquireProxy(_, _, _, _, _))
        .WillByDefault([this](const Context& ctx, const core::AgentCredential&, const std::string&, const std::string&,
                              const std::string&) {
          std::unique_lock lock(mu);
          // Entry and peak are updated under one lock, so no arrival is missed by the peak.
          most = std::max(most, ++inside);
          cv.notify_all();
          while (!open && !ctx.Done()) cv.wait_for(lock, 10ms);
          --inside;
          return Result<std::shared_ptr<core::ProxyConfig>>{nullptr, Error::New("no answer")};
        });
  }
  bool WaitInside(int n) {
    // True as soon as n or more calls wait here together; false if that does not happen in time.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return inside >= n; });  // a safety net, not a timing check
  }
  int Inside() {
    std::lock_guard lock(mu);
    return inside;
  }
  // Nobody is notified here: the waiting calls wake every 10 ms and look at the flag and at their
  // context again.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
  }
};

// A registration of a made-up agent, which waits on the centre.
std::string DynamicRegistration(int i) {
  // Seventeen characters and the terminating zero. The number fills the last pair in hexadecimal,
  // so 10 becomes 0a, and it fits two digits up to 255.
  char mac[18];
  std::snprintf(mac, sizeof mac, "aa:00:00:00:01:%02x", i);
  // Key, agent and MAC all differ with i, so no two registrations stand for the same agent or
  // device.
  return Request("POST", "/register",
                 R"({"api_key":"made-up-)" + std::to_string(i) + R"(","api_secret":"s","agent_id":"dyn-)" +
                     std::to_string(i) + R"(","mac":")" + mac + R"("})");
}

// Looks without waiting and without taking the byte, so a later read still gets the whole answer.
// A closed connection returns 0 and so does not count as unanswered.
bool Unanswered(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Sixteen registrations hang on a stalled centre. One address may have four of them there and all
// addresses together eight; the others wait their turn without keeping status and heartbeats from
// being served.
TEST(FairWorkers, WhatWaitsOnTheCentreLeavesWorkersForTheRest) {
  struct Case {
    const char* name;
    std::function<std::string(int)> from;  // the address of registration i
    int waiting;                            // how many reach the centre at once
  } cases[] = {
      {"16 from one address: 4 at a time", [](int) { return std::string("127.0.0.2"); }, 4},
      {"16 from 16 addresses: the share of 8", [](int i) { return "127.0.1." + std::to_string(i + 1); }, 8},
  };
  const std::string heartbeat =
      Request("POST", "/heartbeat", R"({"api_key":"key-a","api_secret":"secret-a","mac":"aa:00:00:00:00:09"})");
  for (const auto& tc : cases) {
    ApiServer s;
    StalledCentre centre(s.central);
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(ConnectFrom(s.port, tc.from(i).c_str()));
      const std::string req = DynamicRegistration(i);
      (void)!write(held.back(), req.data(), req.size());
    }
    // The share has to be filled first, or the requests below would prove nothing about busy
    // workers.
    ASSERT_TRUE(centre.WaitInside(tc.waiting)) << tc.name;

    // Status and heartbeats from elsewhere are answered while every
    // registration still waits.
    int other = ConnectFrom(s.port, "127.0.0.3");
    EXPECT_THAT(Exchange(other, kStatus), StartsWith("HTTP/1.1 200")) << tc.name;
    // A 404 is an answer too: no device with this MAC has registered on this server.
    EXPECT_THAT(Exchange(other, heartbeat), StartsWith("HTTP/1.1 404")) << tc.name;
    close(other);
    for (int fd : held) EXPECT_TRUE(Unanswered(fd)) << tc.name;
    // Still the same number after the other requests were served, so no waiting registration
    // slipped past the limit.
    EXPECT_EQ(centre.Inside(), tc.waiting) << tc.name;

    // Clients that give up, waiting or worked on, hand their place on.
    close(held[14]);
    close(held[15]);
    held.resize(14);
    // From here on the centre replies at once, but with an error, so the registrations end in 503.
    centre.Open();
    for (int fd : held) {
      EXPECT_THAT(ApiServer::ReadResponse(fd), StartsWith("HTTP/1.1 503")) << tc.name;
      close(fd);
    }
    // The limit also held while places passed from finished registrations to waiting ones.
    EXPECT_EQ(centre.most, tc.waiting) << tc.name;
    // Nothing is left counted against the addresses.
    for (int i = 0; i < 8; ++i) {
      // The same addresses register again, one after another. A place still counted from the first
      // round would use up their share and could leave these unanswered.
      int fd = ConnectFrom(s.port, tc.from(i).c_str());
      EXPECT_THAT(Exchange(fd, DynamicRegistration(i)), StartsWith("HTTP/1.1 503")) << tc.name;
      close(fd);
    }
  }
}

// A connection between two addresses of the test's own namespace.
int Connect6(int port, const std::string& from, const std::string& to) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, to.c_str(), &dst.sin6_addr);
  // A failure is only printed and the descriptor is returned all the same, so it is the caller's
  // check on the answer that fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    std::fprintf(stderr, "cannot connect from %s: %s\n", from.c_str(), std::strerror(errno));
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Run in a child of its own network namespace, where lo holds six addresses
// of 2001:db8:1:2::/64 and one of 2001:db8:1:3::/64.
bool OneIPv6HostIsCappedByItsPrefix() {
  ApiServer::Options o;
  o.host = "2001:db8:1:2::1";
  o.router.limits.maxPerClient = 4;
  ApiServer s(o);
  bool ok = true;
  // Results are gathered in a flag because assertions that fail in a child process do not reach
  // the parent. The text goes to stderr and the verdict travels in the exit code.
  auto expect = [&](bool holds, const char* what) {
    if (!holds) std::fprintf(stderr, "failed: %s\n", what);
    ok = ok && holds;
  };
  std::vector<int> held;
  for (int i = 2; i <= 5; ++i) held.push_back(Connect6(s.port, "2001:db8:1:2::" + std::to_string(i), o.host));
  // Each answer also proves that its connection is registered, so the cap of four is really full
  // before the fifth connects.
  for (int fd : held) expect(Exchange(fd, kStatus).rfind("HTTP/1.1 200", 0) == 0, "four addresses of the prefix served");
  int fifth = Connect6(s.port, "2001:db8:1:2::6", o.host);
  expect(ClosedByServer(fifth), "a fifth address of the same /64 refused");
  // Differs in the fourth group, which lies inside the first 64 bits, so it counts as another
  // client.
  int other = Connect6(s.port, "2001:db8:1:3::1", o.host);
  expect(Exchange(other, kStatus).rfind("HTTP/1.1 200", 0) == 0, "another /64 served");
  for (int fd : held) close(fd);
  close(fifth);
  close(other);
  return ok;
}

TEST(FrontLimits, AnIPv6HostIsCappedByItsPrefix) {
  // A new network namespace needs privileges, and its addresses are set with the ip tool.
  if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and ip";
  // The threadsafe style runs the test binary again, which an emulator's
  // child cannot; the prefix arithmetic is covered by ClientHostsCountIPv6ByPrefix.
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "runs the test binary again: not under an emulator";
  // The child starts afresh: earlier tests may have left threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The namespace belongs to the child alone, so the machine's own network is untouched. Exit
  // codes tell the failures apart: 2 for the namespace, 3 for the addresses, 1 for a failed check.
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNET) != 0) {
          std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
          std::_Exit(2);
        }
        std::string setup = "ip link set lo up";
        for (int i = 1; i <= 6; ++i) setup += " && ip -6 addr add 2001:db8:1:2::" + std::to_string(i) + "/64 dev lo nodad";
        setup += " && ip -6 addr add 2001:db8:1:3::1/64 dev lo nodad";
        if (std::system(setup.c_str()) != 0) std::_Exit(3);
        std::_Exit(OneIPv6HostIsCappedByItsPrefix() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// IPv4 addresses count whole, while IPv6 addresses are cut to their first four groups:
// 2001:db8:1:2:aaaa:bbbb:cccc:dddd and 2001:db8:1:2::1 give the same host.
TEST(FrontLimits, ClientHostsCountIPv6ByPrefix) {
  struct Case {
    std::string ip, host;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
  };
  for (const auto& tc : cases) EXPECT_EQ(api::ClientHost(tc.ip), tc.host) << tc.ip;
}

}  // namespace
}  // namespace ferrolane::testing

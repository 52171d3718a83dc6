#include "relay/relay.h"
#include "relay/stats.h"

#include "infra/system/instance_traffic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ferrolane::relay;
using namespace std::string_literals;

namespace {

// An instance's figures as the daemon reads them off its socket.
bool ReadStats(const char* path, int waitMs, Stats& out) {
  auto [t, err] = ferrolane::system::ReadInstanceTraffic(path, std::chrono::milliseconds(waitMs));
  if (!err) out = Stats{t.BytesOut, t.BytesIn, t.Connections, t.UDPAssociations};
  return !err;
}

sockaddr_storage Loopback(int port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string ReadN(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string ReadToEnd(int fd) { return ReadN(fd, 1 << 20); }

// Reads until the connection ends: true when it ended with a reset rather
// than an orderly close.
bool EndsWithReset(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got > 0) continue;
    return got < 0 && errno == ECONNRESET;
  }
}

// A SOCKS5 proxy that takes user "user" / password "secret", answers CONNECT
// with `code`, records each target and then hands the tunnel to `serve`.
class FakeProxy {
 public:
  explicit FakeProxy(std::uint8_t code = 0, std::function<void(int)> serve = nullptr)
      : code_(code), serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    accept_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~FakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = ReadN(c, 3) == "\x05\x01\x02"s;
    if (ok) ::send(c, "\x05\x02", 2, MSG_NOSIGNAL);
    ok = ok && ReadN(c, 13) == "\x01\x04user\x06secret"s;
    if (ok) ::send(c, "\x01\x00", 2, MSG_NOSIGNAL);
    std::string req = ok ? ReadN(c, 4) : "";
    const bool v6 = req.size() == 4 && req[3] == 4;
    const std::size_t alen = v6 ? 16 : 4;
    if (req.size() == 4) req += ReadN(c, alen + 2);
    if (req.size() == 4 + alen + 2) {
      char ip[INET6_ADDRSTRLEN];
      ::inet_ntop(v6 ? AF_INET6 : AF_INET, req.data() + 4, ip, sizeof ip);
      int port = static_cast<std::uint8_t>(req[4 + alen]) << 8 | static_cast<std::uint8_t>(req[5 + alen]);
      {
        std::lock_guard lock(mu_);
        targets_.push_back((v6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" + std::to_string(port));
      }
      std::string reply = "\x05"s + static_cast<char>(code_) + "\x00\x01\x00\x00\x00\x00\x00\x00"s;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (code_ == 0 && serve_) serve_(c);
    }
    ::close(c);
  }

  std::uint8_t code_;
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> targets_;
};

// Where the tests pretend every connection was first sent.
bool PretendRedirected(int, sockaddr_storage& out) {
  out = sockaddr_storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.10", &in.sin_addr);
  return true;
}

bool PretendRedirected6(int, sockaddr_storage& out) {
  out = sockaddr_storage{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  ::inet_pton(AF_INET6, "2001:db8::10", &in6.sin6_addr);
  return true;
}

bool PretendQueryRedirected(const sockaddr_storage&, const sockaddr_storage&) { return true; }

// The relay's clock, moved by hand.
std::atomic<std::int64_t> g_now{1'000'000};
std::int64_t TestClock() { return g_now.load(); }

// Standard error, where the relay writes its log lines, into a file.
class CapturedLog {
 public:
  CapturedLog() {
    std::snprintf(path_, sizeof path_, "/tmp/relay-log-XXXXXX");
    int fd = ::mkstemp(path_);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedLog() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_);
  }
  std::string text() const {
    int fd = ::open(path_, O_RDONLY | O_CLOEXEC);
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  }

 private:
  char path_[32];
  int saved_ = -1;
};

class Running {
 public:
  explicit Running(Options o) : relay_(o) {
    char err[160];
    if (!relay_.Listen(err, sizeof err)) ADD_FAILURE() << err;
    thread_ = std::thread([this] { relay_.Run(); });
  }
  ~Running() {
    relay_.Stop();
    thread_.join();
  }
  int port() const { return relay_.port(); }

 private:
  Relay relay_;
  std::thread thread_;
};

Options Base(int proxyPort) {
  Options o;
  o.name = "px1";
  o.loopbackOnly = true;
  o.upstream = Loopback(proxyPort);
  o.user = "user";
  o.pass = "secret";
  o.originalDst = PretendRedirected;
  o.redirectedQuery = PretendQueryRedirected;
  return o;
}

}  // namespace

TEST(Relay, CarriesBothWaysToTheOriginalDestinationAndPassesHalfCloses) {
  // The destination reads the whole request (our half-close ends it), then
  // answers and closes its side.
  FakeProxy proxy(0, [](int c) {
    std::string req = ReadToEnd(c);
    std::string answer = "got " + std::to_string(req.size()) + " bytes";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  // Through pipes, and copied as when no pipe can be had.
  for (bool copyOnly : {false, true}) {
    Options o = Base(proxy.port());
    o.copyOnly = copyOnly;
    Running relay(o);
    const std::string big(200'000, 'x');  // well past one pipe or buffer
    int c = Connect(relay.port());
    ASSERT_GE(c, 0);
    std::thread writer([&] {
      ::send(c, big.data(), big.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
    });
    EXPECT_EQ(ReadToEnd(c), "got 200000 bytes") << copyOnly;
    writer.join();
    ::close(c);
  }
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"192.0.2.10:80", "192.0.2.10:80"}));
}

TEST(Relay, ASlowReceiverGetsEveryByteInOrderBothWays) {
  // The destination echoes; the client writes 1 MB before reading any of it,
  // so both directions fill up and wait on each other.
  FakeProxy proxy(0, [](int c) {
    char buf[8192];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  });
  for (bool copyOnly : {false, true}) {
    Options o = Base(proxy.port());
    o.copyOnly = copyOnly;
    Running relay(o);
    std::string data(1'000'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    int c = Connect(relay.port());
    ASSERT_GE(c, 0);
    std::thread writer([&] {
      ::usleep(1000);
      ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
    });
    ::usleep(200'000);  // let the echo back up before the first read
    EXPECT_TRUE(ReadToEnd(c) == data) << copyOnly;
    writer.join();
    ::close(c);
  }
}

// An idle instance sleeps in the kernel until something arrives: it does not
// wake up to look at its (empty) connection list.
TEST(Relay, AnIdleInstanceDoesNotWakeUp) {
  // Under qemu-user the emulator's own work shows in the thread's counts.
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "emulated";
  FakeProxy proxy(0, [](int c) { ::send(c, "hi", 2, MSG_NOSIGNAL); });
  Options o = Base(proxy.port());
  // Its traffic figures are kept without any timer of their own.
  const std::string stats = "/tmp/fl-idle-stats-" + std::to_string(::getpid());
  o.stats = stats.c_str();
  Relay relay(o);
  char err[160];
  ASSERT_TRUE(relay.Listen(err, sizeof err)) << err;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = ::gettid();
    relay.Run();
  });
  auto switches = [&] {
    std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/status", text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t at = text.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1L : std::atol(text.c_str() + at + 24);
  };
  // One connection first, closed again: afterwards the instance is idle.
  int c = Connect(relay.port());
  ASSERT_GE(c, 0);
  EXPECT_EQ(ReadN(c, 2), "hi");
  ::close(c);
  Stats figures;
  EXPECT_TRUE(ReadStats(stats.c_str(), 2000, figures));
  EXPECT_EQ(figures.bytesIn, 2u);
  while (tid == 0) ::usleep(1000);
  ::usleep(1'200'000);  // past the sweep of the closed connection
  long before = switches();
  ::usleep(2'500'000);  // more than two sweeps' time
  EXPECT_EQ(switches(), before);
  relay.Stop();
  t.join();
}

TEST(Relay, AFailedHandshakeEndsOnlyThatConnectionWithOneLogLine) {
  CapturedLog log;
  {
    FakeProxy refusing(5);
    Options o = Base(refusing.port());
    o.clock = TestClock;
    Running relay(o);
    for (int i = 0; i < 2; ++i) {  // the instance keeps serving
      int c = Connect(relay.port());
      ASSERT_GE(c, 0);
      EXPECT_TRUE(EndsWithReset(c));  // not a close: the client must not take it for an empty answer
      ::close(c);
      g_now += 10'000;  // past the throttle of log lines
    }
  }
  std::string text = log.text();
  EXPECT_NE(text.find("ferrolane-relay[px1]: 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(" -> 192.0.2.10:80: proxy: connection refused\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(Relay, RefusesPastTheConnectionLimitAndConnectionsNotRedirected) {
  CapturedLog log;
  std::atomic<bool> release{false};
  FakeProxy proxy(0, [&](int c) {
    while (!release) ::usleep(10'000);
    ::send(c, "hi", 2, MSG_NOSIGNAL);
  });
  Options o = Base(proxy.port());
  o.maxConns = 1;
  Running relay(o);
  int first = Connect(relay.port());
  while (proxy.targets().empty()) ::usleep(10'000);
  int second = Connect(relay.port());
  EXPECT_TRUE(EndsWithReset(second));  // refused at once
  release = true;
  EXPECT_EQ(ReadN(first, 2), "hi");
  ::close(first);
  ::close(second);
  EXPECT_NE(log.text().find("too many connections"), std::string::npos) << log.text();

  // Without the hook, a connection made straight to the port names the relay
  // itself as its destination; relaying it would loop.
  Options direct = Base(proxy.port());
  direct.originalDst = nullptr;
  Running plain(direct);
  int c = Connect(plain.port());
  EXPECT_TRUE(EndsWithReset(c));
  ::close(c);
  EXPECT_NE(log.text().find("-> ?: not a redirected connection"), std::string::npos) << log.text();
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(Relay, RefusalsOfOneKindWriteOneLineEveryTenSecondsWithACount) {
  CapturedLog log;
  FakeProxy proxy;
  Options o = Base(proxy.port());
  o.originalDst = nullptr;  // every connection is a direct one
  o.clock = TestClock;
  Running relay(o);
  auto refused = [&] {
    int c = Connect(relay.port());
    EXPECT_EQ(ReadToEnd(c), "");
    ::close(c);
  };
  for (int i = 0; i < 30; ++i) refused();
  std::string first = log.text();
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  g_now += 10'000;
  refused();
  // The count comes with the next refusal, or first on its own line: the
  // relay's once-a-second sweep may see the new time before the connection.
  // A slow machine (an emulator) may even take the last connection in the
  // same pass as the one before, at the old time, and count it too; then the
  // sweep writes the count within a second.
  std::string text = log.text();
  for (int i = 0; i < 50 && text.find("more left out") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = log.text();
  }
  EXPECT_NE(text.find("not a redirected connection"), std::string::npos) << text;
  EXPECT_TRUE(text.find("29 more left out") != std::string::npos || text.find("30 more left out") != std::string::npos)
      << text;
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_TRUE(proxy.targets().empty());
}

TEST(Relay, AnIPv6DestinationIsAskedForByAddressAndAFailureResetsTheClient) {
  for (std::uint8_t code : {0, 4}) {
    FakeProxy proxy(code, [](int c) { ::send(c, "hi", 2, MSG_NOSIGNAL); });
    Options o = Base(proxy.port());
    o.originalDst = PretendRedirected6;
    Running relay(o);
    int c = Connect(relay.port());
    ASSERT_GE(c, 0);
    if (code == 0) {
      EXPECT_EQ(ReadN(c, 2), "hi");
    } else {
      EXPECT_TRUE(EndsWithReset(c)) << "host unreachable";
    }
    ::close(c);
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"[2001:db8::10]:443"});
  }
}

// The real path: a connection redirected by nft reaches the proxy with the
// address it was first sent to. Runs in a network namespace of its own.
TEST(Relay, ARedirectedConnectionKeepsItsOriginalDestination) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  // qemu-user does not pass SO_ORIGINAL_DST through to the host kernel; the
  // native trees run this test.
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "SO_ORIGINAL_DST is not emulated";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (std::system("ip link set lo up") != 0) ::_exit(77);
    int code = 1;
    {
      FakeProxy proxy(0, [](int c) { ::send(c, "hi", 2, MSG_NOSIGNAL); });
      Options o = Base(proxy.port());
      o.originalDst = nullptr;
      o.loopbackOnly = false;  // the namespace is ours: IPv6 too
      Running relay(o);
      std::string rule = "ip addr add 2001:db8::9/128 dev lo nodad && "
                         "nft 'add table inet t; add chain inet t out { type nat hook output priority -100; }; "
                         "add rule inet t out ip daddr 127.0.0.2 tcp dport 9 redirect to :" +
                         std::to_string(relay.port()) + "; add rule inet t out ip6 daddr 2001:db8::9 tcp dport 9 redirect to :" +
                         std::to_string(relay.port()) + "'";
      if (std::system(rule.c_str()) != 0) ::_exit(77);
      sockaddr_storage a = Loopback(9);
      reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr = htonl(0x7f000002);
      sockaddr_storage a6{};
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a6);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(9);
      ::inet_pton(AF_INET6, "2001:db8::9", &in6.sin6_addr);
      bool all = true;
      for (const sockaddr_storage* to : {&a, &a6}) {
        int fd = ::socket(to->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socklen_t len = to->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        all = all && ::connect(fd, reinterpret_cast<const sockaddr*>(to), len) == 0 && ReadN(fd, 2) == "hi";
        ::close(fd);
      }
      if (all && proxy.targets() == std::vector<std::string>{"127.0.0.2:9", "[2001:db8::9]:9"}) code = 0;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the proxy was not asked for 127.0.0.2:9 and [2001:db8::9]:9";
}

namespace {

const std::string kQuery = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + "\x03" "www\x04" "test\x00"s + "\x00\x01\x00\x01"s;

std::string Ask(int port, const std::string& query) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage a = Loopback(port);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string Framed(const std::string& m) { return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xFF)} + m; }

}  // namespace

TEST(RelayDns, QueriesGoOverTcpThroughTheProxyAndFailuresGiveServfail) {
  const std::string answer = "\x12\x34\x81\x80"s + std::string(40, 'a');
  std::atomic<int> mode{0};
  FakeProxy proxy(0, [&](int c) {
    std::string q = ReadN(c, 2 + kQuery.size());
    if (q != Framed(kQuery)) return;
    std::string framed = Framed(answer);
    if (mode == 0) {  // the answer in two pieces
      ::send(c, framed.data(), 5, MSG_NOSIGNAL);
      ::usleep(50'000);
      ::send(c, framed.data() + 5, framed.size() - 5, MSG_NOSIGNAL);
    } else if (mode == 1) {  // cut short
      ::send(c, framed.data(), 5, MSG_NOSIGNAL);
    } else {  // more than any answer may be
      ::send(c, "\xff\xff", 2, MSG_NOSIGNAL);
    }
  });
  Options o = Base(proxy.port());
  o.dnsUpstream = Loopback(53);
  reinterpret_cast<sockaddr_in&>(o.dnsUpstream).sin_addr.s_addr = htonl(0x01010101);
  Running relay(o);

  EXPECT_EQ(Ask(relay.port(), kQuery), answer);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"1.1.1.1:53"});
  const std::string servfail = "\x12\x34\x81\x82\x00\x01\x00\x00\x00\x00\x00\x00"s + kQuery.substr(12);
  for (int m : {1, 2}) {
    mode = m;
    EXPECT_EQ(Ask(relay.port(), kQuery), servfail) << m;
  }
}

TEST(RelayDns, WhitelistedNamesAskTheRoutersOwnResolver) {
  // The router's resolver: answers every query with its ID and a marker.
  int res = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ra = Loopback(0);
  ::bind(res, reinterpret_cast<sockaddr*>(&ra), sizeof(sockaddr_in));
  socklen_t rlen = sizeof ra;
  ::getsockname(res, reinterpret_cast<sockaddr*>(&ra), &rlen);
  std::thread resolver([res] {
    char buf[512];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(res, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 2) return;
    std::string reply = std::string(buf, 2) + "\x81\x80local"s;
    ::sendto(res, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });

  char wl[] = "/tmp/relay-wl-XXXXXX";
  int fd = ::mkstemp(wl);
  std::string names = "other.example\nWWW.test\n";
  (void)!::write(fd, names.data(), names.size());
  ::close(fd);

  FakeProxy proxy;
  Options o = Base(proxy.port());
  o.dnsUpstream = Loopback(53);
  o.localDns = ra;
  o.whitelist = wl;
  Running relay(o);
  EXPECT_EQ(Ask(relay.port(), kQuery), "\x12\x34\x81\x80local"s);
  EXPECT_TRUE(proxy.targets().empty());
  resolver.join();
  ::close(res);
  ::unlink(wl);
}

namespace {

// Sends a query to ip:port from a socket of its own and waits up to
// timeoutMs for the answer ("" for none).
std::string AskAt(const char* ip, int port, const std::string& query, int timeoutMs) {
  const bool v6 = std::strchr(ip, ':') != nullptr;
  sockaddr_storage a{};
  socklen_t len = sizeof(sockaddr_in);
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &in6.sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    a = Loopback(port);
    ::inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in&>(a).sin_addr);
  }
  int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
  pollfd p{fd, POLLIN, 0};
  std::string out;
  if (::poll(&p, 1, timeoutMs) == 1) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A proxy whose every tunnel is a resolver answering one query with
// `answer` under the query's own ID.
void AnswerOneQuery(int c, const std::string& answer) {
  std::string head = ReadN(c, 2);
  if (head.size() != 2) return;
  std::string q = ReadN(c, static_cast<std::uint8_t>(head[0]) << 8 | static_cast<std::uint8_t>(head[1]));
  if (q.size() < 2) return;
  std::string framed = Framed(q.substr(0, 2) + answer);
  ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
}

std::atomic<int> g_directPort{0};

// Queries from one client port count as sent straight to the relay.
bool RedirectedUnlessFromDirectPort(const sockaddr_storage& client, const sockaddr_storage&) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(client).sin_port) != g_directPort;
}

}  // namespace

TEST(RelayDns, AQueryNotRedirectedGetsNoAnswerAndAFloodOfThemOneLine) {
  // qemu-user does not hand IP_ORIGDSTADDR control messages on to the program.
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "needs the kernel's control messages, not an emulator's";
  CapturedLog log;
  FakeProxy proxy(0, [](int c) { AnswerOneQuery(c, "\x81\x80" "answer"s); });
  Options o = Base(proxy.port());
  o.dnsUpstream = Loopback(53);
  o.redirectedQuery = RedirectedUnlessFromDirectPort;
  Running relay(o);

  int direct = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage self = Loopback(0), to = Loopback(relay.port());
  socklen_t len = sizeof(sockaddr_in);
  ::bind(direct, reinterpret_cast<sockaddr*>(&self), len);
  ::getsockname(direct, reinterpret_cast<sockaddr*>(&self), &len);
  g_directPort = ntohs(reinterpret_cast<sockaddr_in&>(self).sin_port);
  for (int i = 0; i < 50; ++i) ::sendto(direct, kQuery.data(), kQuery.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  // A redirected query after them is answered; by then none of theirs came,
  // not even a SERVFAIL, and none reached the proxy.
  EXPECT_EQ(AskAt("127.0.0.1", relay.port(), kQuery, 5000), "\x12\x34\x81\x80" "answer"s);
  char buf[512];
  EXPECT_LT(::recv(direct, buf, sizeof buf, MSG_DONTWAIT), 0);
  EXPECT_EQ(proxy.targets().size(), 1u);
  ::close(direct);

  std::string text = log.text();
  const std::string line = "ferrolane-relay[px1]: dns query 127.0.0.1:" + std::to_string(g_directPort.load()) +
                           " -> 127.0.0.1:" + std::to_string(relay.port()) + ": not a redirected query\n";
  EXPECT_EQ(text, line);
}

// The real path for queries: one redirected by nft is answered through the
// proxy; one sent straight to the relay's port, which looks the same to the
// socket, is not. IPv4 and IPv6, in a network namespace of its own.
TEST(RelayDns, OnlyQueriesTheFirewallRedirectedAreAnswered) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  // qemu-user passes no conntrack netlink through to the host kernel.
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "conntrack netlink is not emulated";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (std::system("ip link set lo up") != 0) ::_exit(77);
    const bool v6 = std::system("ip -6 addr add fd00::2/128 dev lo nodad 2>/dev/null") == 0;
    int failed = 0;
    {
      FakeProxy proxy(0, [](int c) { AnswerOneQuery(c, "\x81\x80" "answer"s); });
      Options o = Base(proxy.port());
      o.loopbackOnly = false;  // the namespace is ours; IPv6 too
      o.originalDst = nullptr;
      o.redirectedQuery = nullptr;
      o.dnsUpstream = Loopback(53);
      Running relay(o);
      const std::string port = std::to_string(relay.port());
      std::string rules = "nft 'add table inet t; add chain inet t out { type nat hook output priority -100; }; "
                          "add rule inet t out ip daddr 127.0.0.2 udp dport 53 redirect to :" + port + "; "
                          "add rule inet t out ip6 daddr fd00::2 udp dport 53 redirect to :" + port + "'";
      if (std::system(rules.c_str()) != 0) ::_exit(77);
      const std::string answer = "\x12\x34\x81\x80" "answer"s;
      struct Case {
        const char *redirected, *direct;
        int bit;
      } cases[] = {{"127.0.0.2", "127.0.0.1", 1}, {"fd00::2", "::1", 4}};
      for (const Case& c : cases) {
        if (c.bit == 4 && !v6) continue;
        if (AskAt(c.redirected, 53, kQuery, 5000) != answer) failed |= c.bit;
        if (!AskAt(c.direct, relay.port(), kQuery, 500).empty()) failed |= c.bit << 1;
      }
      if (proxy.targets().size() != (v6 ? 2u : 1u)) failed |= 16;
    }
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace";
  // 1, 4: a redirected query (IPv4, IPv6) went unanswered; 2, 8: a direct
  // one was answered; 16: the proxy saw another number of queries.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RelayStats, TheSocketAnswersTheDevicesFiguresToItsOwnerOnly) {
  std::string path = "/tmp/fl-relay-stats-" + std::to_string(::getpid());
  FakeProxy proxy(0, [](int c) {
    std::string got = ReadN(c, 5);
    ::send(c, "1234567", 7, MSG_NOSIGNAL);
    ReadToEnd(c);
  });
  Options o = Base(proxy.port());
  o.stats = path.c_str();
  {
    Running relay(o);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Stats s;
    ASSERT_TRUE(ReadStats(path.c_str(), 2000, s));
    EXPECT_EQ(s.bytesOut + s.bytesIn + s.connections + s.udpAssociations, 0u);

    int c = Connect(relay.port());
    ASSERT_GE(c, 0);
    ::send(c, "hello", 5, MSG_NOSIGNAL);
    EXPECT_EQ(ReadN(c, 7), "1234567");
    ASSERT_TRUE(ReadStats(path.c_str(), 2000, s));
    EXPECT_EQ(s.bytesOut, 5u);
    EXPECT_EQ(s.bytesIn, 7u);
    EXPECT_EQ(s.connections, 1u);
    ::close(c);
    for (int i = 0; i < 200 && ReadStats(path.c_str(), 2000, s) && s.connections != 0; ++i) ::usleep(10'000);
    EXPECT_EQ(s.connections, 0u);
    EXPECT_EQ(s.bytesOut, 5u) << "the figures stay once the connection is gone";
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "removed when the instance ends";
}

namespace {

// Runs fn in a network namespace of its own, in a child; its exit code.
int InNamespace(const std::function<int()>& fn, int* pidOut = nullptr, int readyFd = -1, int goFd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (readyFd >= 0) {
      char b = 1;
      (void)!::write(readyFd, &b, 1);
      (void)!::read(goFd, &b, 1);
    }
    ::_exit(fn());
  }
  if (pidOut != nullptr) *pidOut = pid;
  return pid;
}

// Starts fn in a child with a namespace of its own and moves interface
// `link` into it first; the child's pid.
pid_t WithLink(const std::string& link, const std::function<int()>& fn) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
  int pid = 0;
  InNamespace(fn, &pid, ready[1], go[0]);
  char b = 0;
  if (::read(ready[0], &b, 1) != 1) return -1;
  std::string cmd = "ip link set " + link + " netns " + std::to_string(pid);
  int rc = std::system(cmd.c_str());
  (void)!::write(go[1], &b, 1);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  return rc == 0 ? pid : -1;
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0 ? 0 : 1; }

int ExitCode(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// The real path: a device's UDP, sent by TPROXY to its instance, goes out
// through a UDP association of a real SOCKS5 server (dante) and its answers
// come back from the address the device wrote to; an instance whose proxy
// refuses UDP ASSOCIATE refuses the device's datagrams with an ICMP error at
// once. Three namespaces: the device, the router (relays, proxies), a server.
TEST(RelayUdp, DatagramsGoThroughTheProxyOrAreRefusedAtOnce) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0 || ::access("/usr/sbin/danted", X_OK) != 0) {
    GTEST_SKIP() << "needs root, nft and danted";
  }
  // qemu-user does not pass IP_ORIGDSTADDR through; the parser tests run there.
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "control messages are not emulated";
  char dir[] = "/tmp/fl-udp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  int code = ExitCode(InNamespace([&]() -> int {
    if (Sh("ip link set lo up && ip link add dev0 type veth peer name dev1 && ip link add srv0 type veth peer name srv1 "
           "&& ip addr add 10.9.0.1/24 dev dev0 && ip addr add 10.8.0.1/24 dev srv0 && "
           "ip addr add 2001:db8:9::1/64 dev dev0 nodad && ip addr add 2001:db8:8::1/64 dev srv0 nodad && "
           "ip link set dev0 up && ip link set srv0 up") != 0) {
      return 77;
    }
    // The server: echoes each datagram with the address it came from.
    pid_t server = WithLink("srv1", [] {
      if (Sh("ip link set lo up && ip link set srv1 up && ip addr add 10.8.0.2/24 dev srv1 && "
             "ip addr add 2001:db8:8::2/64 dev srv1 nodad") != 0) {
        return 2;
      }
      pollfd fds[2];
      for (int i = 0; i < 2; ++i) {
        sockaddr_storage a{};  // any address, port 7
        a.ss_family = i == 0 ? AF_INET : AF_INET6;
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(7);  // the same place in both
        fds[i] = {::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0), POLLIN, 0};
        int one = 1;
        if (i == 1) ::setsockopt(fds[i].fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ::bind(fds[i].fd, reinterpret_cast<sockaddr*>(&a), i == 0 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      }
      while (::poll(fds, 2, 10'000) > 0) {
        for (int i = 0; i < 2; ++i) {
          if ((fds[i].revents & POLLIN) == 0) continue;
          char buf[2048], ip[64];
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) continue;
          ferrolane::socks5::Target t;
          ferrolane::socks5::TargetOf(from, t);
          ::inet_ntop(from.ss_family, t.addr, ip, sizeof ip);
          std::string out = std::string(ip) + " " + std::string(buf, static_cast<std::size_t>(n));
          ::sendto(fds[i].fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      return 0;
    });
    if (server < 0) return 77;
    std::string conf = "logoutput: " + d + "/danted.log\ninternal: 127.0.0.1 port = 1080\nexternal: srv0\n"
                       "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n"
                       "socks pass { from: 0.0.0.0/0 to: ::/0 command: connect udpassociate udpreply }\n"
                       "socks pass { from: ::/0 to: 0.0.0.0/0 command: udpreply }\n";
    if (Sh("printf '%s' '" + conf + "' > " + d + "/danted.conf") != 0) return 3;
    pid_t dante = ::fork();
    if (dante == 0) {
      std::string f = d + "/danted.conf", pidfile = d + "/danted.pid";
      ::execl("/usr/sbin/danted", "danted", "-f", f.c_str(), "-p", pidfile.c_str(), nullptr);
      ::_exit(127);
    }
    // A proxy refusing UDP ASSOCIATE ("command not supported").
    FakeProxy refusing(7);
    Options good;
    good.name = "px1";
    good.upstream = Loopback(1080);
    good.udp = true;
    std::string stats = d + "/stats.sock";
    good.stats = stats.c_str();
    Options bad = good;
    bad.upstream = Loopback(refusing.port());
    bad.user = "user";
    bad.pass = "secret";
    bad.stats = nullptr;
    for (int i = 0; i < 100; ++i) {
      int fd = Connect(1080);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      ::usleep(50'000);
    }
    Running viaDante(good), viaRefusing(bad);
    const std::string a = std::to_string(viaDante.port()), b = std::to_string(viaRefusing.port());
    std::string rules =
        "ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100 && "
        "ip -6 rule add fwmark 1 lookup 100 && ip -6 route add local ::/0 dev lo table 100 && "
        "nft 'add table inet t; add chain inet t pre { type filter hook prerouting priority mangle; }; "
        "add rule inet t pre iifname dev0 udp dport 7 meta mark set 1 tproxy ip to :" + a +
        "; add rule inet t pre iifname dev0 udp dport 7 meta mark set 1 tproxy ip6 to :" + a +
        "; add rule inet t pre iifname dev0 udp dport 9 meta mark set 1 tproxy ip to :" + b +
        "; add rule inet t pre iifname dev0 udp dport 9 meta mark set 1 tproxy ip6 to :" + b + "'";
    if (Sh(rules) != 0) return 4;
    // The device.
    pid_t device = WithLink("dev1", [] {
      if (Sh("ip link set lo up && ip link set dev1 up && ip addr add 10.9.0.2/24 dev dev1 && "
             "ip addr add 2001:db8:9::2/64 dev dev1 nodad && ip route add default via 10.9.0.1 && "
             "ip -6 route add default via 2001:db8:9::1") != 0) {
        return 2;
      }
      auto open = [](bool v6, int port) {
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage a{};
        a.ss_family = v6 ? AF_INET6 : AF_INET;
        if (v6) {
          reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<std::uint16_t>(port));
          ::inet_pton(AF_INET6, "2001:db8:8::2", &reinterpret_cast<sockaddr_in6&>(a).sin6_addr);
        } else {
          reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<std::uint16_t>(port));
          ::inet_pton(AF_INET, "10.8.0.2", &reinterpret_cast<sockaddr_in&>(a).sin_addr);
        }
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        return fd;
      };
      char buf[256];
      for (bool v6 : {false, true}) {
        int fd = open(v6, 7);
        for (const char* msg : {"one", "two"}) {
          ::send(fd, msg, std::strlen(msg), 0);
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          // Sent on by the router (the proxy), not by the device.
          std::string want = (v6 ? "2001:db8:8::1 "s : "10.8.0.1 "s) + msg;
          if (n <= 0 || std::string(buf, static_cast<std::size_t>(n)) != want) return v6 ? 15 : 10;
        }
        ::close(fd);
        for (int i = 0; i < 3; ++i) {  // refused at once, each time
          fd = open(v6, 9);
          ::send(fd, "x", 1, 0);
          errno = 0;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n >= 0 || errno != ECONNREFUSED) return (v6 ? 16 : 11) + i;
          ::close(fd);
        }
      }
      return 0;
    });
    int rc = ExitCode(device);
    if (rc == 0 && refusing.targets() != std::vector<std::string>{"0.0.0.0:0"}) rc = 21;  // asked once only
    ferrolane::relay::Stats s;
    if (rc == 0 && (!ReadStats(stats.c_str(), 2000, s) || s.udpAssociations != 2 || s.bytesOut != 12 ||
                    s.bytesIn != 2 * 12 + 2 * 17)) {
      rc = 20;
    }
    ::kill(dante, SIGTERM);
    ExitCode(dante);
    ::kill(server, SIGTERM);
    ExitCode(server);
    return rc;
  }));
  Sh("rm -rf " + d);
  if (code == 77) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(code, 0) << "10/15: no answer through the proxy (IPv4/IPv6); 11-13/16-18: not refused with "
                       "ECONNREFUSED; 20: figures; "
                     "21: the refusing proxy was not asked exactly once";
}

namespace {

// A SOCKS5 proxy without authentication that grants every UDP ASSOCIATE and
// relays nothing anywhere: its UDP relay answers each datagram itself, as if
// from the destination in its header, and every control connection stays
// open until CloseAll.
class FakeUdpProxy {
 public:
  FakeUdpProxy() {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a = Loopback(0);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    ::listen(tcp_, 16);
    port_ = PortOf(tcp_);
    udpPort_ = PortOf(udp_);
    accept_ = std::thread([this] {
      for (int c; (c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        bool ok = ReadN(c, 3) == "\x05\x01\x00"s && ::send(c, "\x05\x00", 2, MSG_NOSIGNAL) == 2 &&
                  ReadN(c, 10).substr(0, 2) == "\x05\x03"s;
        std::string reply = "\x05\x00\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(udpPort_ >> 8) +
                            static_cast<char>(udpPort_ & 0xFF);
        if (ok) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mu_);
        ctl_.push_back(c);
      }
    });
    echo_ = std::thread([this] {
      static char buf[65536];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      for (ssize_t n; (n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
           len = sizeof from) {
        ::sendto(udp_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~FakeUdpProxy() {
    ::shutdown(tcp_, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    accept_.join();
    echo_.join();
    CloseAll();
    ::close(tcp_);
    ::close(udp_);
  }
  int port() const { return port_; }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (int c : ctl_) ::close(c);
    ctl_.clear();
  }

 private:
  static int PortOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  }

  int tcp_ = -1, udp_ = -1, port_ = 0, udpPort_ = 0;
  std::thread accept_, echo_;
  std::mutex mu_;
  std::vector<int> ctl_;
};

}  // namespace

// Associations are capped per device (one more is refused with ICMP, not
// dropped) and end with their control connections, which frees their place.
TEST(RelayUdp, AssociationsAreCappedAndEndWithTheirControlConnection) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "control messages are not emulated";
  const std::string stats = "/tmp/fl-udp-cap-" + std::to_string(::getpid()) + ".sock";
  int code = ExitCode(InNamespace([&]() -> int {
    if (Sh("ip link set lo up && ip link add dev0 type veth peer name dev1 && ip addr add 10.9.0.1/24 dev dev0 && "
           "ip link set dev0 up") != 0) {
      return 77;
    }
    FakeUdpProxy proxy;
    Options o;
    o.name = "px1";
    o.upstream = Loopback(proxy.port());
    o.udp = true;
    o.maxUdp = 2;
    o.stats = stats.c_str();
    Running relay(o);
    if (Sh("ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100 && "
           "nft 'add table ip t; add chain ip t pre { type filter hook prerouting priority mangle; }; "
           "add rule ip t pre iifname dev0 meta l4proto udp meta mark set 1 tproxy to :" +
           std::to_string(relay.port()) + "'") != 0) {
      return 4;
    }
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return 5;
    // The device: three sockets, one exchange each; then, once told the
    // associations are gone, the third again.
    pid_t device = WithLink("dev1", [&] {
      if (Sh("ip link set lo up && ip link set dev1 up && ip addr add 10.9.0.2/24 dev dev1 && "
             "ip route add default via 10.9.0.1") != 0) {
        return 2;
      }
      auto exchange = [](int fd) -> int {  // 1 answered, 0 refused, -1 neither
        char buf[64];
        ::send(fd, "hi", 2, 0);
        errno = 0;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 2 && std::memcmp(buf, "hi", 2) == 0) return 1;
        return n < 0 && errno == ECONNREFUSED ? 0 : -1;
      };
      int fds[3];
      for (int i = 0; i < 3; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{1, 0};
        ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage a = Loopback(7000 + i);
        ::inet_pton(AF_INET, "10.8.0.2", &reinterpret_cast<sockaddr_in&>(a).sin_addr);
        ::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
      }
      if (exchange(fds[0]) != 1 || exchange(fds[1]) != 1) return 10;
      if (exchange(fds[2]) != 0) return 11;
      char b = 1;
      (void)!::write(ready[1], &b, 1);
      if (::read(go[0], &b, 1) != 1) return 12;
      return exchange(fds[2]) == 1 ? 0 : 13;
    });
    char b = 0;
    int rc = ::read(ready[0], &b, 1) == 1 ? 0 : -1;
    ferrolane::relay::Stats s;
    if (rc == 0 && (!ReadStats(stats.c_str(), 2000, s) || s.udpAssociations != 2)) rc = 20;
    proxy.CloseAll();
    for (int i = 0; rc == 0 && i < 200 && ReadStats(stats.c_str(), 2000, s) && s.udpAssociations != 0; ++i) {
      ::usleep(10'000);
    }
    if (rc == 0 && s.udpAssociations != 0) rc = 21;
    (void)!::write(go[1], &b, 1);
    int dc = ExitCode(device);
    return rc != 0 ? rc : dc;
  }));
  if (code == 77) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(code, 0) << "10: not answered; 11: one past the cap not refused; 13: not answered again once freed; "
                        "20: not two associations; 21: associations outlived their control connections";
}

namespace {

// In a network namespace of the test's making: a device behind dev0, whose
// UDP all goes by TPROXY to a relay with options o; runs device there (with
// 10.9.0.2 and 2001:db8:9::2, routed through this side) and gives its exit
// code, 77 when no such network can be made.
int DeviceThroughRelay(const Options& o, const std::function<int()>& device) {
  if (Sh("ip link set lo up && ip link add dev0 type veth peer name dev1 && ip addr add 10.9.0.1/24 dev dev0 && "
         "ip addr add 2001:db8:9::1/64 dev dev0 nodad && ip link set dev0 up") != 0) {
    return 77;
  }
  Running relay(o);
  const std::string port = std::to_string(relay.port());
  if (Sh("ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100 && "
         "ip -6 rule add fwmark 1 lookup 100 && ip -6 route add local ::/0 dev lo table 100 && "
         "nft 'add table inet t; add chain inet t pre { type filter hook prerouting priority mangle; }; "
         "add rule inet t pre iifname dev0 meta l4proto udp meta mark set 1 tproxy ip to :" + port +
         "; add rule inet t pre iifname dev0 meta l4proto udp meta mark set 1 tproxy ip6 to :" + port + "'") != 0) {
    return 4;
  }
  return ExitCode(WithLink("dev1", [&] {
    if (Sh("ip link set lo up && ip link set dev1 up && ip addr add 10.9.0.2/24 dev dev1 && "
           "ip addr add 2001:db8:9::2/64 dev dev1 nodad && ip route add default via 10.9.0.1 && "
           "ip -6 route add default via 2001:db8:9::1") != 0) {
      return 2;
    }
    return device();
  }));
}

// A UDP socket of the device towards a server port (10.8.0.2 or
// 2001:db8:8::2), connected when asked to.
int DeviceSocket(bool v6, int port, sockaddr_storage& to, bool connect) {
  to = sockaddr_storage{};
  to.ss_family = v6 ? AF_INET6 : AF_INET;
  if (v6) {
    reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, "2001:db8:8::2", &reinterpret_cast<sockaddr_in6&>(to).sin6_addr);
  } else {
    reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "10.8.0.2", &reinterpret_cast<sockaddr_in&>(to).sin_addr);
  }
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect) ::connect(fd, reinterpret_cast<sockaddr*>(&to), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return fd;
}

}  // namespace

// Datagrams far over the relay's 16 KiB buffer are carried whole both ways,
// up to the largest whose proxy header still fits one datagram to the
// proxy's (IPv4) relay; one byte more is refused as too big (EMSGSIZE),
// never dropped in silence. The first datagram of each socket waits for its
// association to open. The figures count what was carried, not what was
// refused.
TEST(RelayUdp, DatagramsOfAnySizeAreCarriedWholeOrRefusedAsTooBig) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "control messages are not emulated";
  char dir[] = "/tmp/fl-udp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string stats = std::string(dir) + "/stats.sock";
  int code = ExitCode(InNamespace([&]() -> int {
    FakeUdpProxy proxy;
    Options o;
    o.name = "px1";
    o.upstream = Loopback(proxy.port());
    o.udp = true;
    o.stats = stats.c_str();
    return DeviceThroughRelay(o, [&] {
      // The proxy's relay takes 65,507 bytes; its header is 10 bytes before
      // an IPv4 destination, 22 before an IPv6 one.
      struct Case {
        bool v6;
        std::size_t size;
        bool carried;
      } cases[] = {
          {false, 30'000, true},  {false, 30'000, true},  {false, 65'497, true}, {false, 65'498, false},
          {false, 65'507, false}, {true, 30'000, true},   {true, 65'485, true},  {true, 65'486, false},
      };
      static char out[65'536], in[65'536];
      int fds[2] = {-1, -1};
      std::uint64_t carried = 0;
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (c.carried) carried += c.size;
        sockaddr_storage to{};
        int& fd = fds[c.v6 ? 1 : 0];
        if (fd < 0) fd = DeviceSocket(c.v6, 7000, to, true);
        for (std::size_t k = 0; k < c.size; ++k) out[k] = static_cast<char>(k * 7 + i);
        if (::send(fd, out, c.size, 0) != static_cast<ssize_t>(c.size)) return 10 + static_cast<int>(i);
        errno = 0;
        ssize_t n = ::recv(fd, in, sizeof in, 0);
        const bool whole = n == static_cast<ssize_t>(c.size) && std::memcmp(in, out, c.size) == 0;
        if (c.carried ? !whole : (n >= 0 || errno != EMSGSIZE)) return 20 + static_cast<int>(i);
      }
      ferrolane::relay::Stats s;
      if (!ReadStats(stats.c_str(), 2000, s) || s.bytesOut != carried || s.bytesIn != carried) return 30;
      return 0;
    });
  }));
  Sh("rm -rf "s + dir);
  if (code == 77) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(code, 0) << "10+i: case i not sent; 20+i: case i not carried whole, or not refused with EMSGSIZE; "
                        "30: figures";
}

// A device flooding datagrams that are refused gets a burst of ICMP errors,
// not one per datagram (the relay's clock stands still here: nothing refills).
TEST(RelayUdp, AFloodOfRefusedDatagramsGetsOnlyABurstOfIcmpErrors) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "control messages are not emulated";
  int code = ExitCode(InNamespace([&]() -> int {
    FakeProxy refusing(7);  // "command not supported"
    Options o = Base(refusing.port());
    o.loopbackOnly = false;
    o.originalDst = nullptr;
    o.redirectedQuery = nullptr;
    o.udp = true;
    o.clock = TestClock;
    return DeviceThroughRelay(o, [] {
      int icmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      sockaddr_storage to{};
      int fd = DeviceSocket(false, 9, to, false);  // unconnected: no error stops its sends
      if (icmp < 0 || fd < 0) return 2;
      for (int i = 0; i < 4 * ferrolane::relay::IcmpBucket::kBurst; ++i) {
        ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
        ::usleep(1'000);
      }
      int refusals = 0;
      pollfd p{icmp, POLLIN, 0};
      std::uint8_t pkt[256];
      while (::poll(&p, 1, 500) > 0) {
        ssize_t n = ::recv(icmp, pkt, sizeof pkt, 0);
        const std::size_t ihl = n > 0 ? (pkt[0] & 0x0Fu) * 4 : 0;
        if (n > 0 && static_cast<std::size_t>(n) > ihl + 1 && pkt[ihl] == 3 && pkt[ihl + 1] == 3) ++refusals;
      }
      return refusals == ferrolane::relay::IcmpBucket::kBurst ? 0 : 100 + std::min(refusals, 150);
    });
  }));
  if (code == 77) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(code, 0) << "100+n: n port unreachable errors instead of the burst (" << ferrolane::relay::IcmpBucket::kBurst
                     << ")";
}

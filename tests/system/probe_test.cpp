/*
 * Drives the proxy probes over real loopback sockets and checks the bytes sent, the error text and
 * the error kind for the ways a SOCKS5 exchange can end. A FakeServer accepts on its own thread
 * and plays one scripted step per receive, so a script follows the exchange in order: method
 * choice, credentials, CONNECT, then data through the tunnel. Tests read what arrived through
 * locked or atomic state while that thread may still run. One test puts an installed microsocks in
 * the proxy's place and a FakeServer behind it as the target host.
 */
#include "infra/system/socks5_probe.h"
#include "infra/system/sysctrl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

using namespace ferrolane;
using namespace ferrolane::system;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Binds to port 0, left by the zeroed address, so the kernel picks a free port that PortOf reads
// back. Returns -1 if bind or listen fails; otherwise the caller owns the descriptor.
int ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel fills in the port in network byte order, so it has to be converted before it is
  // printed or dialled.
  return ntohs(a.sin_port);
}

// A loopback server that answers each receive on a connection with the next
// scripted step. After the last step it only reads until the client leaves.
class FakeServer {
 public:
  struct Step {
    // An empty reply sends nothing. Together with close it hangs up without a word, as in the
    // "closed before" cases.
    std::string reply;
    bool close = false;  // close the connection after replying
  };

  // The thread starts last, because Serve reads steps_ and fd_ at once.
  explicit FakeServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    fd_ = ListenLoopback();
    port_ = PortOf(fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket wakes the blocked accept4 with an error, which ends Serve.
  // The descriptor is closed after the join, so its number cannot be reused while the thread still
  // holds it. A client connection that is still open would keep Serve in recv, so clients must
  // have hung up by now.
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since Serve may be appending at the same moment.
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() const { return connections_; }
  // May be called once per server: a promise hands out its future a single time and throws on a
  // second request.
  std::future<void> firstBytes() { return first_.get_future(); }

 private:
  void Serve() {
    // Connections are served one after another, and a further client waits in the backlog. The
    // step counter starts again for each one, so the script replays from its beginning.
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::size_t step = 0;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        {
          // The bytes are stored before the reply goes out, so a client that has seen the reply
          // can rely on received() holding what it sent.
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<std::size_t>(n));
          // Setting a promise twice throws, so the flag lets just the first receive on the first
          // connection signal.
          if (!signalled_) first_.set_value();
          signalled_ = true;
        }
        if (step < steps_.size()) {
          const Step& s = steps_[step++];
          // MSG_NOSIGNAL turns a write to a client that has left into an error return instead of a
          // SIGPIPE that would end the test program.
          if (!s.reply.empty()) ::send(c, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
          if (s.close) break;
        }
      }
      ::close(c);
    }
  }

  std::vector<Step> steps_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
  std::atomic<int> connections_{0};
  std::promise<void> first_;
  bool signalled_ = false;
};

// The default credentials are four and six bytes long, which the byte-for-byte test expects as the
// length bytes 04 and 06.
core::ProxyConfig Proxy(int port, std::string user = "user", std::string pass = "secret") {
  core::ProxyConfig p;
  p.ProxyID = "px";
  p.Protocol = "socks5";
  p.ServerIP = "127.0.0.1";
  p.Port = port;
  p.User = std::move(user);
  p.Pass = std::move(pass);
  return p;
}

// The s suffix keeps embedded zero bytes. Without it kAuthOK would shrink to one byte, which the
// probe reports as "auth refused".
const std::string kMethodOK = "\x05\x02"s;
const std::string kAuthOK = "\x01\x00"s;
const std::string kConnectOK = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
const std::string kTLSAlert = "\x15\x03\x01\x00\x02\x02\x46"s;
// Shorter than the default limits, so the cases with a silent server end soon.
const ProbeLimits kQuick{2s, 300ms};
const char* kTarget = "93.184.216.34";

}  // namespace

TEST(Probe, SpeaksSOCKS5ByteForByteAndPassesWhenDataComesBack) {
  FakeServer srv({{kMethodOK}, {kAuthOK}, {kConnectOK}, {kTLSAlert}});
  std::vector<std::string> printed;
  Error err = testSocks5Connect(Context::Background(), Proxy(srv.port()), kTarget, 443, {},
                                [&](std::string_view line) { printed.emplace_back(line); });
  EXPECT_TRUE(err.ok()) << err.Message();
  std::string want = "\x05\x01\x02"s + "\x01\x04user\x06secret"s + "\x05\x01\x00\x01\x5d\xb8\xd8\x22\x01\xbb"s +
                     "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00"s;
  EXPECT_EQ(srv.received(), want);
  const std::string proxy = "127.0.0.1:" + std::to_string(srv.port());
  // The 7 bytes are the length of kTLSAlert. An alert is enough to pass, because it shows that
  // data came back through the tunnel.
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "[TestProxyAuth] Testing " + proxy + " → CONNECT 93.184.216.34:443 (ATYP=1)",
                         "[TestProxyAuth] " + proxy + " → 93.184.216.34:443 CONNECT status=0",
                         "[TestProxyAuth] " + proxy + " → 93.184.216.34:443 tunnel OK (7 bytes)",
                     }));
}

TEST(Probe, EachFailureHasItsOwnText) {
  // The cases follow the order of the exchange, and a script that stops early leaves the server
  // silent from there on. The reply 04 00 has a zero status but still fails, because its version
  // byte is wrong.
  struct Case {
    std::string what;
    std::vector<FakeServer::Step> steps;
    std::string want;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"one-byte method choice", {{"\x05"s}}, "proxy rejected auth method"},
      {"no authentication chosen", {{"\x05\x00"s}}, "proxy rejected auth method"},
      {"no acceptable method", {{"\x05\xff"s}}, "proxy rejected auth method"},
      {"wrong version", {{"\x04\x02"s}}, "proxy rejected auth method"},
      {"closed before the method choice", {{"", true}}, "greeting response failed: EOF"},
      {"no answer to the greeting", {}, "greeting response failed: read tcp 127.0.0.1:*"},
      {"credentials refused", {{kMethodOK}, {"\x01\x01"s}}, "auth refused"},
      {"one-byte auth reply", {{kMethodOK}, {"\x01"s}}, "auth refused"},
      {"closed before the auth reply", {{kMethodOK}, {"", true}}, "auth response failed: EOF"},
      {"connect refused", {{kMethodOK}, {kAuthOK}, {"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s}},
       "CONNECT to 93.184.216.34:443 failed: status=2 (proxy blocks this IP)"},
      {"connect reply of another version", {{kMethodOK}, {kAuthOK}, {"\x04\x00"s}},
       "CONNECT to 93.184.216.34:443 failed: status=0 (proxy blocks this IP)"},
      {"closed before the connect reply", {{kMethodOK}, {kAuthOK}, {"", true}}, "connect response failed: EOF"},
      {"tunnel closed without data", {{kMethodOK}, {kAuthOK}, {kConnectOK}, {"", true}},
       "no data through tunnel to 93.184.216.34:443"},
      {"tunnel silent", {{kMethodOK}, {kAuthOK}, {kConnectOK}}, "no data through tunnel to 93.184.216.34:443"},
  };
  for (auto& c : cases) {
    FakeServer srv(c.steps);
    const Error err = testSocks5Connect(Context::Background(), Proxy(srv.port()), kTarget, 443, kQuick);
    const std::string got = err.Message();
    // The port after the address differs from run to run, so just the text before the star is
    // compared.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
    // The sweep sorts failures by their kind; only a real time-out is one,
    // and only a refusal by the proxy is a refusal.
    EXPECT_EQ(got.find("timeout") != std::string::npos, c.what == "no answer to the greeting") << c.what << ": " << got;
    // A silent tunnel also ends by waiting, yet it is reported as missing data and not as a
    // time-out.
    EXPECT_EQ(err.Is(ErrorKind::kTimeout), c.what == "no answer to the greeting") << c.what;
    // A CONNECT the proxy turns down with status 2 does not count as this kind; refused
    // credentials do.
    EXPECT_EQ(err.Is(ErrorKind::kRefused), got == "auth refused") << c.what;
  }
}

TEST(Probe, RefusedConnectionsSayRefused) {
  // Binding and closing yields a port number without a listener, so the kernel answers the dial
  // with a refusal.
  int fd = ListenLoopback();
  int port = PortOf(fd);
  ::close(fd);  // nothing listens there now
  Error err = testSocks5Connect(Context::Background(), Proxy(port), kTarget);
  std::string got = err.Message();
  EXPECT_NE(got.find("refused"), std::string::npos) << got;
  EXPECT_EQ(got.find("timeout"), std::string::npos) << got;
  EXPECT_TRUE(err.Is(ErrorKind::kRefused)) << got;
  EXPECT_FALSE(err.Is(ErrorKind::kTimeout)) << got;

  // No runner is needed, since the probe opens its socket itself and starts no script.
  OpenWrtController ctl(nullptr);
  auto http = Proxy(port);
  http.Protocol = "http";
  err = ctl.TestProxyAuth(Context::Background(), http);
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(err.Is(ErrorKind::kRefused));
}

TEST(Probe, OtherProtocolsOnlyNeedAConnection) {
  FakeServer srv({});
  OpenWrtController ctl(nullptr);
  auto http = Proxy(srv.port());
  http.Protocol = "http";
  EXPECT_TRUE(ctl.TestProxyAuth(Context::Background(), http).ok());
  EXPECT_TRUE(ctl.TestTCPConnection(Context::Background(), "127.0.0.1", srv.port()).ok());
  // Connecting is the whole check for these two probes, so the server must not have received a
  // byte.
  EXPECT_EQ(srv.received(), "");
}

TEST(Probe, CredentialLengthsTravelAsOneByte) {
  std::string user(255, 'u');
  FakeServer srv({{kMethodOK}, {kAuthOK}, {kConnectOK}, {kTLSAlert}});
  EXPECT_TRUE(testSocks5Connect(Context::Background(), Proxy(srv.port(), user, ""), kTarget).ok());
  // Skips the three-byte greeting. What follows is two leading bytes, the second being length 255,
  // then the 255-byte name and one zero byte for the empty password: 258 bytes in all.
  EXPECT_EQ(srv.received().substr(3, 2 + 255 + 1), "\x01\xff"s + user + "\x00"s);

  // A length of 256 does not fit in one byte. Both limits are checked before dialling, which the
  // connection count of 0 confirms.
  FakeServer untouched({});
  EXPECT_EQ(testSocks5Connect(Context::Background(), Proxy(untouched.port(), std::string(256, 'u')), kTarget)
                .Message(),
            "proxy user name of 256 bytes exceeds the SOCKS5 limit of 255");
  EXPECT_EQ(testSocks5Connect(Context::Background(), Proxy(untouched.port(), "u", std::string(300, 'p')), kTarget)
                .Message(),
            "proxy password of 300 bytes exceeds the SOCKS5 limit of 255");
  EXPECT_EQ(untouched.connections(), 0);
}

TEST(Probe, CancellationEndsAWaitingProbe) {
  FakeServer srv({});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The future becomes ready when the greeting reaches the server. Cancelling then hits a probe
  // that is waiting for the method choice, not one that is still connecting.
  auto arrived = srv.firstBytes();
  std::thread t([&, c = cancel] {
    arrived.wait();
    c();
  });
  Error err = testSocks5Connect(ctx, Proxy(srv.port()), kTarget);  // full 8 s limit
  t.join();
  EXPECT_TRUE(err.Message().starts_with("greeting response failed: ")) << err.Message();
  // The kind has to tell a cancelled caller from a proxy that ran out of time.
  EXPECT_TRUE(err.Is(ErrorKind::kCanceled)) << err.Message();
}

TEST(Probe, ResolvesTheProbeHostAndTriesOnlyIPv4Addresses) {
  FakeServer srv({{kMethodOK}, {kAuthOK}, {kConnectOK}, {kTLSAlert}});
  EXPECT_TRUE(ProbeTunnel(Context::Background(), Proxy(srv.port()), "localhost", 443).ok());
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_NE(srv.received().find("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb"s), std::string::npos);

  EXPECT_EQ(ProbeTunnel(Context::Background(), Proxy(srv.port()), "::1", 443).Message(),
            "no IPv4 addresses resolved for ::1");
  // The IPv6-mapped form counts as IPv4.
  EXPECT_TRUE(ProbeTunnel(Context::Background(), Proxy(srv.port()), "::ffff:127.0.0.1", 443).ok());
  // One connection came from localhost and one from the mapped address; the ::1 probe failed
  // before it dialled.
  EXPECT_EQ(srv.connections(), 2);
}

// A real SOCKS5 server between the probe and a local stand-in for the probe host.
TEST(Probe, ThroughMicrosocks) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  FakeServer tlsHost({{kTLSAlert}});
  // microsocks takes its port on the command line, so a free one is found by binding and closing
  // first.
  int fd = ListenLoopback();
  int port = PortOf(fd);
  ::close(fd);
  std::string portText = std::to_string(port);
  // The list has to end with a null pointer, and portText must stay alive and unchanged while argv
  // points into it.
  std::vector<const char*> argv{"microsocks", "-i", "127.0.0.1", "-p", portText.c_str(),
                                "-u", "probeuser", "-P", "probepass", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/microsocks", nullptr, nullptr, const_cast<char**>(argv.data()), environ),
            0);
  OpenWrtController ctl(nullptr);
  Error up;
  // Tries up to 200 times with 10 ms between, about two seconds in all.
  for (int i = 0; i < 200; ++i) {  // until it listens
    up = ctl.TestTCPConnection(Context::Background(), "127.0.0.1", port);
    if (up.ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up.ok()) << up.Message();

  auto proxy = Proxy(port, "probeuser", "probepass");
  Error err = testSocks5Connect(Context::Background(), proxy, "127.0.0.1", tlsHost.port());
  EXPECT_TRUE(err.ok()) << err.Message();
  // The target host sees just the tunnelled bytes and nothing of the talk with the proxy.
  EXPECT_EQ(tlsHost.received(), "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00"s);

  proxy.Pass = "wrong";
  EXPECT_EQ(testSocks5Connect(Context::Background(), proxy, "127.0.0.1", tlsHost.port()).Message(), "auth refused");

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

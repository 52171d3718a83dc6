// A real API server on 127.0.0.1 (port 0) over a real registry, credential
// authority and slot pool, with the router replaced by the dry-run router
// and the control centre by a gMock stand-in whose default actions keep a
// ledger of the leases held.
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "core/auth_manager.h"
#include "core/device.h"
#include "core/resource_pool.h"
#include "fakes/mocks.h"
#include "infra/system/dry_run.h"
#include "pkg/console/console.h"

namespace ferrolane::testing {

using ::testing::_;
using ::testing::NiceMock;

// What the centre and the router were asked to change, and the leases still
// held (the router keeps its own state: sys.Running(), sys.Redirects()).
struct Ledger {
  std::mutex mu;
  int nextLease = 1;
  std::set<std::string> leases;  // granted and not released
  // "acquire ...", "release ..." and the script lines of the router's
  // changes (instances, redirects, conntrack), not its queries.
  std::vector<std::string> events;

  void Log(const std::string& e) { events.push_back(e); }
};

class ApiServer {
 public:
  struct Options {
    std::int64_t slots = 8;
    logbuf::RingBuffer* ring = nullptr;
    core::ConfigManager* cm = nullptr;
    api::ServerOptions router = {};
    std::string host = "127.0.0.1";  // bound to
    std::shared_ptr<Clock> clock = nullptr;  // the real one when absent
  };

  ApiServer() : ApiServer(Options{}) {}
  // A client still writing a body the server has refused must see a failed
  // write, not die of SIGPIPE.
  static inline const bool kNoSigpipe = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

  explicit ApiServer(Options o)
      : auth({{"key-a", "secret-a", "agent-a", "Agent A"}, {"key-b", "secret-b", "agent-b", "Agent B"}}),
        pool(12301, 1, o.slots),
        clock(o.clock ? o.clock : NewRealClock()),
        dm(clock),
        life(dm, &auth, &pool, sys, central, clock, console::Println) {
    InstallLedger();
    router = api::NewServer(
        {.dm = &dm, .lifecycle = &life, .auth = &auth, .systm = &sys, .cm = o.cm, .logRing = o.ring, .clock = clock},
        o.router);
    auto [p, err] = router->Bind(o.host, 0);
    EXPECT_FALSE(err) << err.String();
    port = p;
    serving = std::thread([this] { router->Serve(); });
  }

  ~ApiServer() {
    router->Shutdown(Context::Background());
    serving.join();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }

  // Sends raw bytes on a fresh connection and reads one response: its head
  // and, unless it answers a HEAD request, the body its Content-Length gives.
  std::string Raw(const std::string& bytes, bool head = false) const {
    int fd = Connect();
    (void)!write(fd, bytes.data(), bytes.size());
    std::string out = ReadResponse(fd, head);
    close(fd);
    return out;
  }

  static std::string ReadResponse(int fd, bool head = false) {
    std::string out;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || out.size() < want) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      auto end = out.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        std::size_t len = cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0;
        want = end + 4 + (head ? 0 : len);
      }
    }
    return out;
  }

  int Connect() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // A registration body for an allowed agent.
  static std::string RegisterBody(const std::string& key, const std::string& mac, const std::string& extra = "") {
    std::string secret = key == "key-a" ? "secret-a" : key == "key-b" ? "secret-b" : "nope";
    return R"({"api_key":")" + key + R"(","api_secret":")" + secret + R"(","mac":")" + mac + "\"" + extra + "}";
  }

  NiceMock<MockCentralClient> central;
  system::DryRunRouter sys;
  core::AuthManager auth;
  core::ResourcePool pool;
  std::shared_ptr<Clock> clock;
  core::DeviceManager dm;
  core::Lifecycle life;
  Ledger ledger;
  std::unique_ptr<api::Server> router;
  int port = 0;

 private:
  void InstallLedger() {
    Ledger* l = &ledger;
    sys.SetFirewallUp(true);
    sys.SetHostInterfaces({{"lo", true, true, "00:00:00:00:00:00"}, {"br-lan", true, false, "AA:BB:CC:00:00:01"}});
    sys.SetHostFigures({"Name:\tferrolane\nVmRSS:\t  2048 kB\nRssAnon:\t 1024 kB\nThreads:\t5\n",
                        "0.42 0.30 0.10 1/123 4567\n",
                        "MemTotal:  1000 kB\nMemFree:  200 kB\nMemAvailable:  500 kB\n"});
    sys.OnLine([l](const std::string& line) {
      static const char* const kChanges[] = {"start-redsocks.sh ",      "stop-redsocks.sh ",
                                             "update-device-proxy.sh ", "add-device-proxy.sh ",
                                             "remove-device-proxy.sh ", "flush-conntrack.sh "};
      for (const char* c : kChanges) {
        if (line.rfind(c, 0) == 0) {
          std::lock_guard lock(l->mu);
          l->Log(line);
          return;
        }
      }
    });
    ON_CALL(central, AcquireProxy(_, _, _, _, _))
        .WillByDefault([l](const Context&, const core::AgentCredential&, const std::string& session,
                           const std::string&, const std::string&) {
          std::lock_guard lock(l->mu);
          auto p = std::make_shared<core::ProxyConfig>();
          p->ProxyID = "p" + std::to_string(l->nextLease++);
          p->Protocol = "socks5";
          p->ServerIP = "203.0.113.7";
          p->Port = 1080;
          p->User = "u";
          p->Pass = "secret-pass";
          p->ExpireAt = 1900000000;
          l->leases.insert(p->ProxyID);
          l->Log("acquire " + session + " " + p->ProxyID);
          return Result<std::shared_ptr<core::ProxyConfig>>{p, {}};
        });
    ON_CALL(central, ReleaseProxy(_, _, _))
        .WillByDefault([l](const Context&, const core::AgentCredential&, const std::string& id) {
          std::lock_guard lock(l->mu);
          l->leases.erase(id);
          l->Log("release " + id);
          return Error();
        });
  }

  std::thread serving;
};

}  // namespace ferrolane::testing

// Registration over real HTTP: every failing step with what it gives back,
// the answers to repeated and conflicting registrations, and overlapping
// registrations.
#include <condition_variable>
#include <future>

#include "api_fixture.h"

namespace ferrolane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Return;

struct Answer {
  int status = 0;
  std::string body;
  // Refusals are plain text, on which parsing throws, so this is for answers already known to be
  // successes.
  jsonx::json json() const { return jsonx::json::parse(body); }
};

// Status -1 stands for a request that got no HTTP answer, with the transport error as the body.
Answer Post(const ApiServer& s, const std::string& path, const std::string& body) {
  auto r = s.Client().Post(path, body, "application/json");
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

TEST(Register, FailingStepsAnswerAndGiveBackWhatWasTaken) {
  const std::string mac = "aa:bb:cc:00:00:01";
  struct Case {
    const char* name;
    // Null for cases that need no preparation; the loop tests it before calling, since calling an
    // empty std::function throws.
    std::function<void(ApiServer&)> arrange;
    std::string body;
    int status;
    std::string text;
    // The list is compared in full and in order, so it fixes the undo steps as well as the set-up.
    // It is empty where the request is refused before a lease is granted.
    std::vector<std::string> events;  // what the centre and the router saw
  } cases[] = {
      {"not json", nullptr, "mac=1", 400, "bad request\n", {}},
      {"wrong member type", nullptr, R"({"api_key":"key-a","api_secret":"secret-a","mac":5})", 400, "bad request\n",
       {}},
      {"top level array", nullptr, R"([{"api_key":"key-a"}])", 400, "bad request\n", {}},
      {"MAC not resolvable", nullptr, R"({"api_key":"key-a","api_secret":"secret-a","ip":"192.0.2.9"})", 400,
       "cannot determine device MAC: ARP lookup failed for 192.0.2.9: no ARP entry found for IP 192.0.2.9\n", {}},
      {"MAC of the peer not resolvable", nullptr, R"({"api_key":"key-a","api_secret":"secret-a"})", 400,
       "cannot determine device MAC: ARP lookup failed for 127.0.0.1: no ARP entry found for IP 127.0.0.1\n", {}},
      {"unknown key", nullptr, ApiServer::RegisterBody("key-x", mac), 401,
       "unauthorized: invalid api_key: device not registered in config\n", {}},
      {"wrong secret", nullptr, R"({"api_key":"key-a","api_secret":"bad","mac":"aa:bb:cc:00:00:01"})", 401,
       "unauthorized: invalid api_secret\n", {}},
      {"centre refuses",
       [](ApiServer& s) {
         // The expectation belongs to this case's server and is verified when that server goes out
         // of scope at the end of the loop body.
         EXPECT_CALL(s.central, AcquireProxy)
             .WillOnce(Return(Result<std::shared_ptr<core::ProxyConfig>>{nullptr, Error::New("no proxy in stock")}));
       },
       ApiServer::RegisterBody("key-a", mac), 503, "failed to acquire proxy: no proxy in stock\n", {}},
      {"pool exhausted", [](ApiServer& s) { s.pool.MarkUsed(0), s.pool.MarkUsed(1); },
       ApiServer::RegisterBody("key-a", mac), 503,
       "resource pool exhausted: resource pool exhausted: all 2 slots in use\n",
       {"acquire AA:BB:CC:00:00:01 p1", "release p1"}},
      {"redsocks does not start",
       [](ApiServer& s) { s.sys.FailOn("start-redsocks.sh ", system::RouterStep::Fail("port busy")); },
       ApiServer::RegisterBody("key-a", mac), 500,
       "failed to start redsocks: failed to start redsocks scripts: port busy\n",
       {"acquire AA:BB:CC:00:00:01 p1", "start-redsocks.sh p1 203.0.113.7 1080 socks5 u - 12301",
        "stop-redsocks.sh p1", "release p1"}},
      {"redsocks started, then its script was killed",
       [](ApiServer& s) { s.sys.FailOn("start-redsocks.sh ", system::RouterStep::FailAfter("killed")); },
       ApiServer::RegisterBody("key-a", mac), 500,
       "failed to start redsocks: failed to start redsocks scripts: killed\n",
       {"acquire AA:BB:CC:00:00:01 p1", "start-redsocks.sh p1 203.0.113.7 1080 socks5 u - 12301",
        "stop-redsocks.sh p1", "release p1"}},
      {"redirect fails",
       [](ApiServer& s) { s.sys.FailOn("add-device-proxy.sh ", system::RouterStep::Fail("nft failed")); },
       ApiServer::RegisterBody("key-a", mac), 500, "failed to redirect traffic: nft failed\n",
       {"acquire AA:BB:CC:00:00:01 p1", "start-redsocks.sh p1 203.0.113.7 1080 socks5 u - 12301",
        "add-device-proxy.sh AA:BB:CC:00:00:01 12301", "remove-device-proxy.sh AA:BB:CC:00:00:01",
        "stop-redsocks.sh p1", "release p1"}},
  };
  for (auto& tc : cases) {
    // Two slots are enough for the exhausted pool to be arranged by marking 0 and 1 as used, and
    // they give the "all 2 slots" in its message.
    ApiServer s({.slots = 2});
    if (tc.arrange) tc.arrange(s);
    Answer a = Post(s, "/register", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name;
    EXPECT_EQ(a.body, tc.text) << tc.name;
    EXPECT_EQ(s.ledger.events, tc.events) << tc.name;
    EXPECT_THAT(s.ledger.leases, IsEmpty()) << tc.name;
    // This matters most for the script killed after it had started the instance: the failure is
    // reported, yet something runs until stop-redsocks.sh is called.
    EXPECT_THAT(s.sys.Running(), IsEmpty()) << tc.name;
    EXPECT_THAT(s.sys.Redirects(), IsEmpty()) << tc.name;
    EXPECT_TRUE(s.dm.GetActiveDevices().empty()) << tc.name;
    // In that one case the slots were taken by the preparation and not by the request, so they
    // rightly stay in use. Elsewhere a leaked slot would make the pool hand out 1 instead of 0.
    if (std::string(tc.name) != "pool exhausted") {
      EXPECT_EQ(s.pool.Allocate().value.Slot, 0) << tc.name << ": the slot is free again";
    }
    // A failed registration must not leave a dynamic credential behind, not even for the unknown
    // key.
    EXPECT_TRUE(s.auth.GetCredentials().second.empty()) << tc.name;
  }
}

TEST(Register, SuccessHoldsEverythingAndAnswersTheLease) {
  ApiServer s;
  // The extra text begins with a comma because it continues the JSON object. Its agent_id names
  // another agent, which must have no effect for a key in the allowed list.
  Answer a = Post(s, "/register", ApiServer::RegisterBody("key-a", "aa:bb:cc:00:00:01", R"(,"agent_id":"other")"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  EXPECT_EQ(j["message"], "注册成功，代理已就绪");
  EXPECT_EQ(j["result"]["agent_id"], "agent-a") << "the allowed entry's ID, not the body's";
  EXPECT_EQ(j["result"]["device_mac"], "AA:BB:CC:00:00:01");
  EXPECT_EQ(j["result"]["proxy_id"], "p1");
  // The member is left out when the lease has no public address; the next test has a lease with
  // one.
  EXPECT_FALSE(j["result"].contains("public_ip"));
  EXPECT_THAT(a.body, ::testing::Not(HasSubstr("secret-pass")));
  // The client learns the lease's ID but neither the password nor the address of the upstream
  // server.
  EXPECT_THAT(a.body, ::testing::Not(HasSubstr("203.0.113.7")));

  auto d = s.dm.GetDevice(core::MAC("AA:BB:CC:00:00:01"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Credential->AgentID, "agent-a");
  EXPECT_EQ(d->RedsocksPort, 12301);
  EXPECT_EQ(s.sys.Redirects(), (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:01", 12301}}));
  EXPECT_EQ(s.sys.Running(), std::set<std::string>{"p1"});
}

TEST(Register, LeaseWithLocationAndPublicAddressIsReported) {
  ApiServer s;
  auto lease = std::make_shared<core::ProxyConfig>();
  lease->ProxyID = "px";
  lease->Protocol = "socks5";
  lease->ServerIP = "203.0.113.9";
  lease->Port = 1080;
  lease->PublicIP = "198.51.100.4";
  lease->Location = core::ProxyLocation{"Zhejiang", "Hangzhou", ""};
  // Province and city from the body must reach the centre in this order, together with the MAC in
  // upper case.
  EXPECT_CALL(s.central, AcquireProxy(_, _, "AA:BB:CC:00:00:01", "Zhejiang", "Hangzhou"))
      .WillOnce(Return(Result<std::shared_ptr<core::ProxyConfig>>{lease, {}}));
  Answer a = Post(s, "/register",
                  ApiServer::RegisterBody("key-a", "aa:bb:cc:00:00:01", R"(,"province":"Zhejiang","city":"Hangzhou")"));
  // The third part of the location is empty and therefore absent from the answer. The text is
  // compared whole, which also fixes the member order.
  EXPECT_EQ(a.body,
            "{\"code\":200,\"message\":\"注册成功，代理已就绪\",\"result\":{\"agent_id\":\"agent-a\",\"device_mac\":"
            "\"AA:BB:CC:00:00:01\",\"location\":{\"province\":\"Zhejiang\",\"city\":\"Hangzhou\"},\"proxy_id\":\"px\","
            "\"public_ip\":\"198.51.100.4\",\"status\":\"active\"},\"success\":true}\n");
}

TEST(Register, MACOfThePeerIsLookedUpWhenTheBodyHasNone) {
  ApiServer s;
  // The test connects over loopback, so the peer's address is 127.0.0.1. Without this entry the
  // request would end in the 400 of the table above.
  s.sys.AddNeighbour("127.0.0.1", "de:ad:be:ef:00:01");
  Answer a = Post(s, "/register", R"({"api_key":"key-a","api_secret":"secret-a"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["result"]["device_mac"], "DE:AD:BE:EF:00:01");
}

TEST(Register, RepeatedRegistrationOfAHealthyDeviceReturnsItsLease) {
  ApiServer s;
  const std::string body = ApiServer::RegisterBody("key-a", "aa:bb:cc:00:00:01");
  ASSERT_EQ(Post(s, "/register", body).status, 200);
  // An arbitrary mark: if the second registration refreshed the device, the 42 would be gone.
  s.dm.SetLastSeen(s.dm.GetDevice(core::MAC("AA:BB:CC:00:00:01")), 42);

  Answer again = Post(s, "/register", body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["message"], "设备已注册，返回现有代理信息");
  EXPECT_EQ(again.json()["result"]["proxy_id"], "p1");
  // The three events are those of the first registration: lease, instance and redirect.
  EXPECT_EQ(s.ledger.events.size(), 3u) << "no new lease, instance or redirect";
  EXPECT_EQ(s.dm.Snapshot(s.dm.GetDevice(core::MAC("AA:BB:CC:00:00:01"))).LastSeenAt, 42) << "the device is not touched";

  // With its instance gone, the old device is released and a new lease taken.
  s.sys.Kill("p1");
  Answer fresh = Post(s, "/register", body);
  EXPECT_EQ(fresh.json()["message"], "注册成功，代理已就绪");
  EXPECT_EQ(fresh.json()["result"]["proxy_id"], "p2");
  EXPECT_EQ(s.ledger.leases, std::set<std::string>{"p2"});
}

TEST(Register, OneDevicePerAgentAndConflictsNameTheOwner) {
  ApiServer s;
  ASSERT_EQ(Post(s, "/register", ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01")).status, 200);
  ASSERT_EQ(Post(s, "/register", ApiServer::RegisterBody("key-b", "bb:00:00:00:00:01")).status, 200);

  // Agent B takes agent A's MAC: B's own device goes first, then the conflict.
  Answer conflict = Post(s, "/register", ApiServer::RegisterBody("key-b", "aa:00:00:00:00:01"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "conflict: device already registered to another agent (agent-a)\n");
  // Agent B ends up with no device at all: its own was released before the conflict was found, and
  // the refusal does not bring it back. Just agent A's p1 is left.
  EXPECT_FALSE(s.dm.GetDevice(core::MAC("BB:00:00:00:00:01")));
  EXPECT_EQ(s.ledger.leases, std::set<std::string>{"p1"});

  // Agent A moves to a second MAC: its first device is gone.
  ASSERT_EQ(Post(s, "/register", ApiServer::RegisterBody("key-a", "aa:00:00:00:00:02")).status, 200);
  EXPECT_FALSE(s.dm.GetDevice(core::MAC("AA:00:00:00:00:01")));
  EXPECT_EQ(s.dm.GetActiveDevices().size(), 1u);
  // The first two registrations took p1 and p2 and the refused one took none, so agent A's move
  // receives p3, with p1 given back.
  EXPECT_EQ(s.ledger.leases, std::set<std::string>{"p3"});
}

TEST(Register, DynamicAgentIsAddedOnlyWhenTheCentreGrants) {
  ApiServer s;
  const std::string body = R"({"api_key":"k-dyn","api_secret":"s-dyn","agent_id":"dyn-1","mac":"aa:00:00:00:00:09"})";
  // The first request is refused by the centre, and later ones fall through to the default action,
  // which grants a lease. The same body can thus be sent twice with different outcomes.
  EXPECT_CALL(s.central, AcquireProxy)
      .WillOnce(Return(Result<std::shared_ptr<core::ProxyConfig>>{nullptr, Error::New("unknown agent")}))
      .WillRepeatedly(::testing::DoDefault());
  EXPECT_EQ(Post(s, "/register", body).status, 503);
  // The unknown identity is not remembered after the refusal; otherwise a made-up key would be
  // accepted locally from then on.
  EXPECT_TRUE(s.auth.GetCredentials().second.empty());

  Answer a = Post(s, "/register", body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["result"]["agent_id"], "dyn-1");
  // The ID comes from the body this time, as there is no allowed entry to take it from, and the
  // name is filled in by the gateway.
  EXPECT_THAT(s.auth.GetCredentials().second,
              ElementsAre(core::AgentCredential{"k-dyn", "s-dyn", "dyn-1", "Dynamic-Agent"}));
  // From now on the key may heartbeat.
  EXPECT_EQ(Post(s, "/heartbeat", R"({"api_key":"k-dyn","api_secret":"s-dyn","mac":"aa:00:00:00:00:09"})").status,
            200);
}

// The key of a made-up identity signs for itself at the centre, so anyone
// could pass it off as a dynamic agent's: its device would be taken over and
// its local secret replaced. Only the gateway's own secret is accepted.
TEST(Register, SelfKeyedKeyIsNoDynamicAgent) {
  ApiServer s;
  const core::AgentCredential made{.APIKey = "gw_auto", .APISecret = "random", .AgentID = "gw_auto",
                                   .AgentName = "Auto-gw", .SelfKeyed = true};
  ASSERT_FALSE(s.auth.AddDynamicCredential(made));
  // The request must be turned down on the local secret before the centre is asked.
  EXPECT_CALL(s.central, AcquireProxy).Times(0);
  Answer a = Post(s, "/register", R"({"api_key":"gw_auto","api_secret":"gw_auto","agent_id":"gw_auto","mac":"aa:00:00:00:00:09"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "unauthorized: invalid api_secret\n");
  // The stored entry still has its own secret, so the refused request has not replaced it.
  EXPECT_THAT(s.auth.GetCredentials().second, ElementsAre(made));
}

// Holds the first lease request until a second one arrives or a short while
// has passed, so that unserialised registrations would overlap.
void WidenTheWindow(ApiServer& s) {
  // The gate and the counter are shared pointers because the action below outlives this function
  // and is called from several server threads.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto inside = std::make_shared<int>(0);
  Ledger* ledger = &s.ledger;
  // This replaces the default action, so it must be set before the first request. It hands out
  // leases like the ledger but records no events; tests that use it compare leases, not events.
  ON_CALL(s.central, AcquireProxy(_, _, _, _, _))
      .WillByDefault([ledger, gate, inside](const Context&, const core::AgentCredential&, const std::string&,
                                            const std::string&, const std::string&) {
        {
          std::unique_lock lock(gate->first);
          ++*inside;
          gate->second.notify_all();
          // Waiting releases the lock, so a second request can enter and raise the count. If
          // registrations are serialised nobody comes, and the first goes on after 300 ms. The
          // condition also covers wake-ups without a cause.
          gate->second.wait_for(lock, std::chrono::milliseconds(300), [&] { return *inside > 1; });
        }
        // The ledger is locked after the gate's scope has ended, so it is not held during the
        // wait.
        std::lock_guard lock(ledger->mu);
        auto px = std::make_shared<core::ProxyConfig>();
        px->ProxyID = "p" + std::to_string(ledger->nextLease++);
        px->Protocol = "socks5";
        px->ServerIP = "203.0.113.7";
        px->Port = 1080;
        px->User = "u";
        ledger->leases.insert(px->ProxyID);
        return Result<std::shared_ptr<core::ProxyConfig>>{px, {}};
      });
}

TEST(Register, SameMACTwiceAtOnceKeepsOneOfEverything) {
  ApiServer s;
  WidenTheWindow(s);
  const std::string body = ApiServer::RegisterBody("key-a", "aa:bb:cc:00:00:01");
  // The async policy forces a thread for each request. With the default policy a call may be put
  // off until get, and the two would then run one after the other.
  auto first = std::async(std::launch::async, [&] { return Post(s, "/register", body); });
  auto second = std::async(std::launch::async, [&] { return Post(s, "/register", body); });
  Answer a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  // Either request may win, so the messages are compared without regard to order: one new
  // registration and one existing lease.
  std::multiset<std::string> messages = {a.json()["message"], b.json()["message"]};
  EXPECT_EQ(messages, (std::multiset<std::string>{"注册成功，代理已就绪", "设备已注册，返回现有代理信息"}));
  EXPECT_EQ(s.ledger.leases.size(), 1u);
  EXPECT_EQ(s.sys.Running().size(), 1u);
  EXPECT_EQ(s.sys.Redirects().size(), 1u);
  EXPECT_EQ(s.dm.GetActiveDevices().size(), 1u);
  // The pool hands out slot 0 first, so getting 1 now means that 0 is taken and nothing else is.
  EXPECT_EQ(s.pool.Allocate().value.Slot, 1) << "exactly one slot was kept";
}

TEST(Register, SameAgentWithTwoMACsAtOnceKeepsOneDevice) {
  ApiServer s;
  WidenTheWindow(s);
  auto first = std::async(std::launch::async,
                          [&] { return Post(s, "/register", ApiServer::RegisterBody("key-a", "aa:00:00:00:00:01")); });
  auto second = std::async(std::launch::async,
                           [&] { return Post(s, "/register", ApiServer::RegisterBody("key-a", "aa:00:00:00:00:02")); });
  // Both succeed: the later registration moves the agent to its own MAC and releases the earlier
  // device.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  auto devices = s.dm.GetActiveDevices();
  // Which MAC survives is left open, so the checks below are made against the lease and slot of
  // the one device found. They index the list, hence the hard stop here.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(s.ledger.leases, std::set<std::string>{devices[0]->ProxyConfig->ProxyID});
  EXPECT_EQ(s.sys.Running(), std::set<std::string>{devices[0]->ProxyConfig->ProxyID});
  EXPECT_EQ(s.sys.Redirects().size(), 1u);
  EXPECT_EQ(s.pool.Allocate().value.Slot, devices[0]->Slot == 0 ? 1 : 0) << "the other slot was given back";
}

TEST(Register, AbandonedRequestCancelsItsPendingCalls) {
  ApiServer s;
  std::promise<void> entered;
  std::promise<bool> cancelled;
  // The lambda captures the promises by reference, so the test has to wait for the call to finish
  // with them before it returns.
  EXPECT_CALL(s.central, AcquireProxy).WillOnce([&](const Context& ctx, auto&&...) {
    entered.set_value();
    // Bounded, so that a broken watch fails the test instead of hanging it.
    cancelled.set_value(!ctx.SleepFor(std::chrono::seconds(20)));
    return Result<std::shared_ptr<core::ProxyConfig>>{nullptr, ctx.Err()};
  });
  // A bare socket is used because the connection has to be dropped while the answer is still
  // pending.
  int fd = s.Connect();
  std::string body = ApiServer::RegisterBody("key-a", "aa:bb:cc:00:00:01");
  std::string req = "POST /register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Closing before the centre's call has begun would not test the cancelling of a pending call, so
  // the test waits until the handler is inside it.
  entered.get_future().wait();
  close(fd);
  // The sleep returns false when its context is cancelled, so true here means the closed
  // connection ended it early. After the full 20 seconds the value would be false.
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_TRUE(s.dm.GetActiveDevices().empty());
  EXPECT_THAT(s.ledger.leases, IsEmpty());
}

}  // namespace
}  // namespace ferrolane::testing

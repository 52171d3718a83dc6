/*
 * Tests automatic provisioning, which turns unregistered LAN clients into registered devices. A
 * cycle lists the router's neighbours, filters them, acquires a lease under a key built from
 * gateway name, IP and MAC, takes a slot, starts the proxy instance, redirects the client's
 * traffic and registers the device. Most tests set the fixture's client list, run one cycle
 * directly and compare the recorded calls, the printed lines and the registry. The failure test
 * builds a separate rig for each case and checks that completed steps are undone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "health/fakes.h"

namespace ferrolane::healthtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Context kBg = Context::Background();

// The defaults describe a reachable client on br-lan, so a test spells out only what makes its
// client different.
RouterConnectedDevice Client(const std::string& ip, const std::string& mac, const std::string& iface = "br-lan",
                             const std::string& state = "REACHABLE") {
  return RouterConnectedDevice{ip, mac, iface, state};
}

struct Provisioning : ::testing::Test {
  Rig rig{[](HealthOptions& o) {
    o.gatewayName = "My GW.1";
    o.autoProvision = true;
    o.gatewayIP = "192.168.1.1";
    o.lanInterface = "br-lan";
  }};
  // Read when the listing script runs, so a test can fill it after SetUp. It replaces the
  // neighbours that Rig::Add put in.
  std::vector<RouterConnectedDevice> clients;
  // Numbers the leases in the order they are acquired: L1, L2 and so on.
  int leases = 0;

  void SetUp() override {
    // The bridge's MAC is the router's own address, which provisioning must skip when it shows up
    // among the clients.
    rig.sys.SetHostInterfaces({{"br-lan", true, false, "02:AA:BB:CC:DD:01"},
                               {"lo", true, true, "00:00:00:00:00:00"},
                               {"tun0", true, false, ""}});
    rig.sys.SetInterfaceUp("wwan2", true);
    // The neighbour table is the test's clients when it is listed.
    rig.sys.SetHook([this](const Context&, const system::RouterAction& a) -> std::optional<system::RouterStep> {
      if (a.script == "get-router-connected-devices.sh") rig.sys.SetNeighbours(clients);
      return std::nullopt;
    });
    rig.central.onAcquire = [this](const Context&, const AgentCredential&, const std::string&) {
      return Result<std::shared_ptr<ProxyConfig>>{Lease("L" + std::to_string(++leases)), {}};
    };
  }
};

TEST_F(Provisioning, OnlyEligibleClientsAreProvisioned) {
  // Port 12310 occupies slot 9, so the low slots stay free. The MAC is in upper case here and in
  // lower case in the client list, so the match must ignore case.
  rig.Add("AA:00:00:00:00:09", Lease("old"), 12310);
  clients = {
      Client("192.168.1.10", ""),                                // no MAC
      Client("192.168.1.11", "aa:00:00:00:00:01", "br-lan", "FAILED"),
      Client("192.168.1.1", "02:AA:BB:CC:DD:01"),                // the router itself
      Client("192.168.1.12", "02:aa:bb:cc:dd:01"),               // the router's address, lower case
      Client("192.168.1.1", "aa:00:00:00:00:02"),                // the gateway IP
      Client("192.168.1.13", "aa:00:00:00:00:03", "wlan1"),     // another LAN
      Client("192.168.1.14", "aa:00:00:00:00:09"),               // already registered
      Client("192.168.1.15", "aa:00:00:00:00:04", ""),          // interface unknown: eligible
      Client("192.168.1.16", "aa:00:00:00:00:05", "br-lan", "STALE"),
  };
  rig.hc->autoProvisionDevices(kBg);

  // Just two of the nine clients pass. The key is lower case with dashes, while the session is the
  // MAC in upper case. Listing order is kept, which decides who gets L1 and who gets L2.
  EXPECT_THAT(rig.central.calls.Starting("AcquireProxy"),
              ElementsAre("AcquireProxy my-gw-1_192-168-1-15_aa-00-00-00-00-04 AA:00:00:00:00:04 [][]",
                          "AcquireProxy my-gw-1_192-168-1-16_aa-00-00-00-00-05 AA:00:00:00:00:05 [][]"));
  EXPECT_THAT(rig.lines.All(), ElementsAre("[autoProvision] ✅ Auto-provisioned AA:00:00:00:00:04 (192.168.1.15) → proxy L1",
                                           "[autoProvision] ✅ Auto-provisioned AA:00:00:00:00:05 (192.168.1.16) → proxy L2"));

  auto d = rig.dm->GetDevice(core::MAC("aa:00:00:00:00:04"));
  ASSERT_TRUE(d);
  // The secret is random: nothing a LAN host could work out from the key.
  const std::string secret = d->Credential->APISecret;
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_NE(secret, rig.dm->GetDevice(core::MAC("aa:00:00:00:00:05"))->Credential->APISecret);
  // The centre checks the key as its own secret: the credential says so, and
  // so does the authority's copy that /register would work with.
  const AgentCredential want{"my-gw-1_192-168-1-15_aa-00-00-00-00-04", secret,
                             "my-gw-1_192-168-1-15_aa-00-00-00-00-04", "Auto-My GW.1-aa:00:00:00:00:04", true};
  EXPECT_EQ(*d->Credential, want);
  EXPECT_EQ(SigningSecret(*d->Credential), want.APIKey);
  // Validate takes the random secret even though signing for the centre uses the key, so the two
  // uses must stay apart.
  EXPECT_EQ(rig.auth->Validate(want.APIKey, secret).value, want);
  EXPECT_EQ(d->RedsocksPort, 12301);  // the lowest free slot
  EXPECT_EQ(rig.LeaseOf(d)->ProxyID, "L1");
  // One for each provisioned client. The device added by hand brought its credential without
  // entering it with the authority.
  EXPECT_EQ(rig.auth->GetCredentials().second.size(), 2u);
  EXPECT_TRUE(rig.sys.Ran("add-device-proxy.sh AA:00:00:00:00:04 12301"));

  // A second cycle finds both registered.
  rig.central.calls.Clear();
  rig.hc->autoProvisionDevices(kBg);
  EXPECT_EQ(rig.central.calls.Count("AcquireProxy"), 0u);
}

// Each case makes a later step fail, and the expected calls show the steps taken followed by their
// undoing. A step that failed is undone too: a failed start-redsocks.sh is still followed by
// stop-redsocks.sh, and a failed add-device-proxy.sh by remove-device-proxy.sh. The lease is
// released last, as it was acquired first.
TEST_F(Provisioning, FailedStepsAreUndoneInReverseOrder) {
  clients = {Client("192.168.1.20", "aa:00:00:00:00:01")};
  const std::string mac = "AA:00:00:00:00:01";
  const std::string key = "my-gw-1_192-168-1-20_aa-00-00-00-00-01";
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::vector<std::string> calls;  // after GetRouterConnectedDevices
    std::string line;
  } cases[] = {
      {"acquire fails",
       [](Rig& r) {
         r.central.onAcquire = [](const Context&, const AgentCredential&, const std::string&) {
           return Result<std::shared_ptr<ProxyConfig>>{nullptr, Error::New("quota")};
         };
       },
       {"AcquireProxy " + key + " " + mac + " [][]"},
       "[autoProvision] AcquireProxy failed for AA:00:00:00:00:01 (192.168.1.20): quota"},
      {"acquire gives nothing",
       [](Rig& r) {
         // Neither a lease nor an error: this counts as a failure too, and the empty error prints
         // as <nil>.
         r.central.onAcquire = [](const Context&, const AgentCredential&, const std::string&) {
           return Result<std::shared_ptr<ProxyConfig>>{};
         };
       },
       {"AcquireProxy " + key + " " + mac + " [][]"},
       "[autoProvision] AcquireProxy failed for AA:00:00:00:00:01 (192.168.1.20): <nil>"},
      {"pool exhausted",
       [](Rig& r) {
         // The lease is acquired before a slot is taken, so a full pool is noticed only afterwards
         // and the lease must be given back.
         for (int s = 0; s < 50; ++s) r.pool.MarkUsed(s);
       },
       {"AcquireProxy " + key + " " + mac + " [][]", "ReleaseProxy " + key + " L1"},
       "[autoProvision] Pool exhausted for AA:00:00:00:00:01: resource pool exhausted: all 50 slots in use"},
      {"instance fails",
       [](Rig& r) { r.sys.FailOn("start-redsocks.sh ", system::RouterStep::Fail("exit 1")); },
       {"AcquireProxy " + key + " " + mac + " [][]", "start-redsocks.sh L1 10.0.0.1 1080 socks5 u - 12301",
        "stop-redsocks.sh L1", "ReleaseProxy " + key + " L1"},
       "[autoProvision] StartRedSocks failed for AA:00:00:00:00:01: failed to start redsocks scripts: exit 1"},
      {"redirect fails",
       [](Rig& r) { r.sys.FailOn("add-device-proxy.sh ", system::RouterStep::Fail("nft: no chain")); },
       {"AcquireProxy " + key + " " + mac + " [][]", "start-redsocks.sh L1 10.0.0.1 1080 socks5 u - 12301",
        "add-device-proxy.sh " + mac + " 12301", "remove-device-proxy.sh " + mac, "stop-redsocks.sh L1",
        "ReleaseProxy " + key + " L1"},
       "[autoProvision] RedirectTraffic failed for AA:00:00:00:00:01: nft: no chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so that leases, slots and logs do not carry over. It has no listing
    // hook, so the neighbours are set directly below.
    Rig r([](HealthOptions& o) { o.gatewayName = "My GW.1"; });
    int n = 0;
    r.central.onAcquire = [&n](const Context&, const AgentCredential&, const std::string&) {
      return Result<std::shared_ptr<ProxyConfig>>{Lease("L" + std::to_string(++n)), {}};
    };
    r.sys.SetNeighbours(clients);
    // Runs after the default onAcquire is set, so that a case can replace it.
    c.arrange(r);
    r.hc->autoProvisionDevices(kBg);

    auto all = r.all.All();
    ASSERT_FALSE(all.empty());
    // The first entry is the neighbour listing, which is the same in every case; the check above
    // makes skipping it valid.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), c.calls);
    EXPECT_THAT(r.lines.All(), ElementsAre(c.line));
    EXPECT_FALSE(r.dm->GetDevice(MAC(mac)));
    EXPECT_THAT(r.auth->GetCredentials().second, IsEmpty());
    if (std::string(c.name) != "pool exhausted") {
      // The pool hands out the lowest free slot, so getting 0 again shows that the failed attempt
      // returned it. With the pool filled by hand there is none to get.
      auto [slot, err] = r.pool.Allocate();  // the slot went back
      EXPECT_EQ(slot.Slot, 0);
    }
  }
}

TEST_F(Provisioning, NothingWhileUpstreamIsDownAndFailedListingIsPrinted) {
  clients = {Client("192.168.1.20", "aa:00:00:00:00:01")};
  // Leaves the interface up but the checker still believing it is down. Provisioning goes by that
  // belief and does not even list the neighbours.
  rig.MarkUpstreamDown();
  rig.hc->autoProvisionDevices(kBg);
  EXPECT_THAT(rig.all.All(), IsEmpty());
  EXPECT_THAT(rig.lines.All(), IsEmpty());

  rig.hc->checkUpstreamRecovery(kBg);  // back up
  ASSERT_FALSE(rig.state().wasDown);
  // Drops the calls and lines of the recovery, so that only the failed listing is left to compare.
  rig.Forget();
  rig.sys.FailOn("get-router-connected-devices.sh", system::RouterStep::Fail("ip: not found"));
  rig.hc->autoProvisionDevices(kBg);
  EXPECT_THAT(rig.lines.All(), ElementsAre("[autoProvision] GetRouterConnectedDevices failed: failed to get connected "
                                           "devices: ip: not found"));
}

TEST_F(Provisioning, SameClientListedTwiceIsProvisionedOnce) {
  // Two spellings of one MAC. The second entry must find the device that the first one has just
  // registered.
  clients = {Client("192.168.1.20", "aa:00:00:00:00:01"), Client("192.168.1.20", "AA:00:00:00:00:01")};
  rig.hc->autoProvisionDevices(kBg);
  EXPECT_EQ(rig.central.calls.Count("AcquireProxy"), 1u);
  EXPECT_EQ(rig.pool.Allocate().value.Slot, 1);  // one slot taken, not two
}

// The cycle may see the client as unregistered before it gets the lock, so it has to look again
// once it holds it. Otherwise it would acquire a second lease for a device that was registered
// meanwhile.
TEST_F(Provisioning, WaitsForARegistrationOfTheSameMACInProgress) {
  clients = {Client("192.168.1.20", "aa:00:00:00:00:01")};
  std::thread cycle;
  {
    // Locked under the upper-case form, although the client is listed in lower case; both sides
    // must use the same form to exclude each other.
    auto held = rig.life.MACLocks.Lock("AA:00:00:00:00:01");
    cycle = std::thread([this] { rig.hc->autoProvisionDevices(kBg); });
    // The registration enters its device while it holds the lock.
    rig.Add("AA:00:00:00:00:01", Lease("registered"), 12305);
  }
  // The lock is released at the end of the block above. Joining while still holding it could
  // deadlock, as the cycle may be waiting for it.
  cycle.join();
  EXPECT_EQ(rig.central.calls.Count("AcquireProxy"), 0u);
  EXPECT_EQ(rig.LeaseOf(rig.dm->GetDevice(core::MAC("AA:00:00:00:00:01")))->ProxyID, "registered");
}

TEST(Identity, SanitizeAndRouterAddresses) {
  EXPECT_EQ(sanitize("My GW.1"), "my-gw-1");
  EXPECT_EQ(sanitize("aa:BB:cc"), sanitize("AA:bb:CC"));
  EXPECT_EQ(sanitize(""), "");
  // Each colon becomes a dash of its own, so two in a row give two, and the percent sign passes
  // through.
  EXPECT_EQ(sanitize("fe80::1%br-lan"), "fe80--1%br-lan");

  Rig rig([](HealthOptions& o) { o.gatewayName = ""; });
  rig.sys.SetHostInterfaces({{"eth0", true, false, "0A:BC:00:01:FE:FF"},
                             {"lo", true, true, "00:00:00:00:00:00"},
                             {"tun0", true, false, ""},
                             {"br-lan", false, false, "0A:BC:00:01:FE:FF"}});  // down still counts
  rig.sys.SetInterfaceUp("wwan2", true);
  rig.sys.SetNeighbours({Client("10.1.1.5", "aa:00:00:00:00:01", "")});
  rig.central.onAcquire = [](const Context&, const AgentCredential&, const std::string&) {
    return Result<std::shared_ptr<ProxyConfig>>{Lease("L"), {}};
  };
  rig.hc->autoProvisionDevices(kBg);
  auto d = rig.dm->GetDevice(core::MAC("AA:00:00:00:00:01"));
  ASSERT_TRUE(d);
  // With an empty gateway name the key starts with the separator, and the agent name gets two
  // dashes in a row. The name is used as configured, without the fallback that heartbeats have.
  EXPECT_EQ(d->Credential->APIKey, "_10-1-1-5_aa-00-00-00-00-01");
  EXPECT_EQ(d->Credential->AgentName, "Auto--aa:00:00:00:00:01");

  // The loopback and the interface without an address are left out, and the address shared by eth0
  // and br-lan appears once.
  EXPECT_EQ(rig.hc->getRouterMACs(), std::set<std::string>{"0A:BC:00:01:FE:FF"});
}

}  // namespace
}  // namespace ferrolane::healthtest

/*
 * Checks how OpenWrtController turns its operations into router script runs: names, argument
 * order, standard input, error wrapping and the reading of the printed output. A FakeRunner takes
 * the place of real processes; it records the calls and answers with the output and error the test
 * has set, so no script is started. A Fixture ties a controller to its runner, and a new one
 * begins with an empty call list. Further tests cover the masked log line for failed scripts,
 * readings taken from the running host, and the text form of hardware addresses.
 */
#include "infra/system/sysctrl.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "support/captured_log.h"

using namespace ferrolane;
using namespace ferrolane::system;

namespace {

// The defaulted comparison lets a test compare whole call lists at once, so an extra, missing or
// reordered run fails too.
struct Call {
  std::string name;
  std::vector<std::string> args;
  // Empty by default, so an expected call that names no input also checks that none was given.
  std::string input = "";
  bool operator==(const Call&) const = default;
};

// Records every run and answers with a scripted output and error.
class FakeRunner : public CommandRunner {
 public:
  Result<std::string> RunScript(const Context& ctx, const std::string& name,
                                const std::vector<std::string>& args) override {
    // Recorded the same way as a run with empty input, so the call list does not tell the two
    // entry points apart.
    return RunScriptWithInput(ctx, name, args, "");
  }
  Result<std::string> RunScriptWithInput(const Context&, const std::string& name,
                                         const std::vector<std::string>& args, const std::string& input) override {
    std::lock_guard lock(mu);
    calls.push_back({name, args, input});
    // The same answer comes back for each run until the test changes these fields.
    return {output, err};
  }
  // Guards the record while runs are made. The tests set and read the fields directly, between
  // runs.
  std::mutex mu;
  std::vector<Call> calls;
  std::string output;
  Error err;
};

core::ProxyConfig Proxy() {
  core::ProxyConfig p;
  p.ProxyID = "px-1";
  p.Protocol = "socks5";
  p.ServerIP = "203.0.113.5";
  p.Port = 1080;
  p.User = "u";
  // The space shows that the password travels in one piece and is not split into words.
  p.Pass = "p w";
  return p;
}

struct Fixture {
  // Has to be declared before ctl, which is built from it. The pointer is shared, so the test sees
  // the calls the controller makes.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  OpenWrtController ctl{runner};
  Context ctx = Context::Background();
};

}  // namespace

TEST(Controller, ScriptNamesAndArguments) {
  // A proxy without credentials and with a port no socket could have: the controller passes the
  // values on without checking them.
  auto noCreds = Proxy();
  // An empty user stays an empty argument, so the ones after it keep their places, and an empty
  // password is still sent as a bare line end.
  noCreds.User = noCreds.Pass = "";
  noCreds.Port = -1;
  struct Case {
    std::string what;
    std::function<void(OpenWrtController&, const Context&)> op;
    // The runs expected, in order. An empty domain list expects none. For the proxy scripts "-"
    // holds the password's place among the arguments and the password itself arrives as a line on
    // standard input, so the argument list does not carry it.
    std::vector<Call> want;
  } cases[] = {
      {"InitFirewall", [](auto& c, auto& x) { c.InitFirewall(x); }, {{"init-firewall.sh", {}}}},
      {"CleanFirewall", [](auto& c, auto& x) { c.CleanFirewall(x); }, {{"clean-firewall.sh", {}}}},
      {"SetupDomainWhitelist", [](auto& c, auto& x) { c.SetupDomainWhitelist(x, {"b.com", "a.com", "c.org"}); },
       {{"setup-domain-whitelist.sh", {"b.com", "a.com", "c.org"}}}},
      {"SetupDomainWhitelist empty", [](auto& c, auto& x) { c.SetupDomainWhitelist(x, {}); }, {}},
      {"RefreshDomainWhitelist", [](auto& c, auto& x) { c.RefreshDomainWhitelist(x, {"a.com"}); },
       {{"refresh-domain-whitelist.sh", {"a.com"}}}},
      {"RefreshDomainWhitelist empty", [](auto& c, auto& x) { c.RefreshDomainWhitelist(x, {}); }, {}},
      {"StartRedSocks", [](auto& c, auto& x) { c.StartRedSocks(x, Proxy(), 12345); },
       {{"start-redsocks.sh", {"px-1", "203.0.113.5", "1080", "socks5", "u", "-", "12345"}, "p w\n"}}},
      {"StartRedSocks empty creds", [&](auto& c, auto& x) { c.StartRedSocks(x, noCreds, 0); },
       {{"start-redsocks.sh", {"px-1", "203.0.113.5", "-1", "socks5", "", "-", "0"}, "\n"}}},
      {"UpdateRedSocks", [](auto& c, auto& x) { c.UpdateRedSocks(x, "old", Proxy(), 12346); },
       {{"update-device-proxy.sh", {"old", "px-1", "203.0.113.5", "1080", "socks5", "u", "-", "12346"}, "p w\n"}}},
      {"StopRedSocks", [](auto& c, auto& x) { c.StopRedSocks(x, "px-1"); }, {{"stop-redsocks.sh", {"px-1"}}}},
      {"RedirectTraffic", [](auto& c, auto& x) { c.RedirectTraffic(x, "AA:BB", 12345); },
       {{"add-device-proxy.sh", {"AA:BB", "12345"}}}},
      {"ClearTraffic", [](auto& c, auto& x) { c.ClearTraffic(x, "AA:BB"); },
       {{"remove-device-proxy.sh", {"AA:BB"}}}},
      {"FlushConntrack", [](auto& c, auto& x) { c.FlushConntrack(x, "all"); }, {{"flush-conntrack.sh", {"all"}}}},
      {"IsDeviceActive", [](auto& c, auto& x) { c.IsDeviceActive(x, "AA:BB"); }, {{"check-arp.sh", {"AA:BB"}}}},
      {"ResolveMAC", [](auto& c, auto& x) { c.ResolveMAC(x, "192.168.1.2"); },
       {{"resolve-mac.sh", {"192.168.1.2"}}}},
      {"CheckRedSocksAlive", [](auto& c, auto& x) { c.CheckRedSocksAlive(x, "px-1"); },
       {{"check-redsocks-alive.sh", {"px-1"}}}},
      {"CheckInterfaceUp", [](auto& c, auto& x) { c.CheckInterfaceUp(x, "wan"); },
       {{"check-interface-up.sh", {"wan"}}}},
      {"CountStaleConnections", [](auto& c, auto& x) { c.CountStaleConnections(x, "1.2.3.4", 443); },
       {{"count-stale-connections.sh", {"1.2.3.4", "443"}}}},
      {"GetTCPConnectionStats", [](auto& c, auto& x) { c.GetTCPConnectionStats(x, "1.2.3.4", 8); },
       {{"tcp-connection-stats.sh", {"1.2.3.4", "8"}}}},
      {"GetRouterConnectedDevices", [](auto& c, auto& x) { c.GetRouterConnectedDevices(x); },
       {{"get-router-connected-devices.sh", {}}}},
      {"GetDHCPLeases", [](auto& c, auto& x) { c.GetDHCPLeases(x); }, {{"get-dhcp-leases.sh", {}}}},
      {"GetWiFiClients", [](auto& c, auto& x) { c.GetWiFiClients(x); }, {{"get-wifi-clients.sh", {}}}},
  };
  for (auto& c : cases) {
    // A fresh fixture for each case, so calls of an earlier operation cannot leak into the
    // comparison.
    Fixture f;
    c.op(f.ctl, f.ctx);
    EXPECT_EQ(f.runner->calls, c.want) << c.what;
  }
}

TEST(Controller, RunErrorsAreWrappedOrPassedUnchanged) {
  const Error cause = Error::New("exit status 1");
  struct Case {
    std::string what;
    std::function<Error(OpenWrtController&, const Context&)> op;
    // Text equal to the bare cause means that the operation returns the error unwrapped.
    std::string want;
  } cases[] = {
      {"InitFirewall", [](auto& c, auto& x) { return c.InitFirewall(x); }, "exit status 1"},
      {"CleanFirewall", [](auto& c, auto& x) { return c.CleanFirewall(x); }, "exit status 1"},
      {"Setup", [](auto& c, auto& x) { return c.SetupDomainWhitelist(x, {"a"}); },
       "failed to setup domain whitelist: exit status 1"},
      {"Refresh", [](auto& c, auto& x) { return c.RefreshDomainWhitelist(x, {"a"}); },
       "failed to refresh domain whitelist: exit status 1"},
      {"Start", [](auto& c, auto& x) { return c.StartRedSocks(x, Proxy(), 1); },
       "failed to start redsocks scripts: exit status 1"},
      {"Update", [](auto& c, auto& x) { return c.UpdateRedSocks(x, "o", Proxy(), 1); },
       "failed to update redsocks: exit status 1"},
      {"Stop", [](auto& c, auto& x) { return c.StopRedSocks(x, "p"); }, "exit status 1"},
      {"Redirect", [](auto& c, auto& x) { return c.RedirectTraffic(x, "m", 1); }, "exit status 1"},
      {"Clear", [](auto& c, auto& x) { return c.ClearTraffic(x, "m"); }, "exit status 1"},
      {"Flush", [](auto& c, auto& x) { return c.FlushConntrack(x, "all"); }, "exit status 1"},
      {"Active", [](auto& c, auto& x) { return c.IsDeviceActive(x, "m").err; },
       "failed to check arp scripts: exit status 1"},
      {"Resolve", [](auto& c, auto& x) { return c.ResolveMAC(x, "1.1.1.1").err; },
       "resolve-mac script failed: exit status 1"},
      {"Iface", [](auto& c, auto& x) { return c.CheckInterfaceUp(x, "wan").err; },
       "failed to check interface wan: exit status 1"},
      {"Stale", [](auto& c, auto& x) { return c.CountStaleConnections(x, "1.2.3.4", 1080).err; },
       "failed to count stale connections for 1.2.3.4:1080: exit status 1"},
      {"Stats", [](auto& c, auto& x) { return c.GetTCPConnectionStats(x, "1.2.3.4", 1080).err; },
       "failed to get TCP connection stats for 1.2.3.4:1080: exit status 1"},
      {"Neigh", [](auto& c, auto& x) { return c.GetRouterConnectedDevices(x).err; },
       "failed to get connected devices: exit status 1"},
      {"Leases", [](auto& c, auto& x) { return c.GetDHCPLeases(x).err; }, "failed to get DHCP leases: exit status 1"},
      {"WiFi", [](auto& c, auto& x) { return c.GetWiFiClients(x).err; }, "failed to get WiFi clients: exit status 1"},
  };
  for (auto& c : cases) {
    Fixture f;
    f.runner->err = cause;
    // With "UP" printed, CheckInterfaceUp would report success if it looked at the output before
    // the error.
    f.runner->output = "UP\n";  // output of a failed run is not used
    Error got = c.op(f.ctl, f.ctx);
    EXPECT_EQ(got.Message(), c.want) << c.what;
    bool unchanged = c.want == cause.Message();
    // A wrapped error must still lead back to the original through Cause, and not just repeat its
    // text.
    EXPECT_EQ(unchanged ? got.Message() : got.Cause().Message(), cause.Message()) << c.what << ": cause kept";
  }

  // Output is never read by the action scripts: a complaint with status 0 is success.
  Fixture f;
  f.runner->output = "error: something went wrong\n";
  EXPECT_TRUE(f.ctl.InitFirewall(f.ctx).ok());
  EXPECT_TRUE(f.ctl.StartRedSocks(f.ctx, Proxy(), 1).ok());
}

TEST(Controller, IsDeviceActiveWantsTheUntrimmedToken) {
  // Exactly one trailing newline is dropped and the rest must equal ACTIVE. "ACTIVE\r\n" keeps its
  // carriage return and so counts as inactive. Unknown words mean false without an error.
  struct Case {
    std::string out;
    bool want;
  } cases[] = {{"ACTIVE", true},      {"ACTIVE\n", true},  {"ACTIVE\r\n", false}, {" ACTIVE", false},
               {"ACTIVE\n\n", false}, {"active\n", false}, {"", false},           {"INACTIVE\n", false}};
  for (const auto& c : cases) {
    Fixture f;
    f.runner->output = c.out;
    auto [active, err] = f.ctl.IsDeviceActive(f.ctx, "AA");
    EXPECT_EQ(active, c.want) << c.out;
    EXPECT_TRUE(err.ok());
  }
}

TEST(Controller, SingleTokenQueries) {
  Fixture f;
  // Sets the answer for the next query. Leaving out the error clears the one set before, so a
  // failure does not carry over.
  auto out = [&](std::string o, Error e = {}) {
    f.runner->output = std::move(o);
    f.runner->err = e;
  };

  out("  aa:bb:cc:dd:ee:ff \n");
  EXPECT_EQ(f.ctl.ResolveMAC(f.ctx, "10.0.0.2").value, "aa:bb:cc:dd:ee:ff");
  // A blank answer is treated like NOT_FOUND, so the caller does not receive an empty address as a
  // success.
  for (std::string o : {"  NOT_FOUND\n", "", " \n"}) {
    out(o);
    EXPECT_EQ(f.ctl.ResolveMAC(f.ctx, "10.0.0.2").err.Message(), "no ARP entry found for IP 10.0.0.2") << o;
  }

  out(" ALIVE\n");
  EXPECT_TRUE(f.ctl.CheckRedSocksAlive(f.ctx, "px").ok());
  // The reason in the message is the trimmed output; when that is blank, the run error takes its
  // place.
  out("DEAD\n");
  EXPECT_EQ(f.ctl.CheckRedSocksAlive(f.ctx, "px").Message(), "redsocks px not alive: DEAD");
  out("\n", Error::New("exit status 1"));
  Error dead = f.ctl.CheckRedSocksAlive(f.ctx, "px");
  EXPECT_EQ(dead.Message(), "redsocks px not alive: exit status 1");
  // The run error appears in the text alone and is not linked as a cause, unlike in the wrapped
  // errors of the other operations.
  EXPECT_FALSE(dead.Cause());
  // A failed run outweighs the word ALIVE, though the message still shows what was printed.
  out("ALIVE\n", Error::New("exit status 1"));
  EXPECT_EQ(f.ctl.CheckRedSocksAlive(f.ctx, "px").Message(), "redsocks px not alive: ALIVE");

  out(" UP\n");
  EXPECT_TRUE(f.ctl.CheckInterfaceUp(f.ctx, "wan").value);
  out("DOWN");
  auto down = f.ctl.CheckInterfaceUp(f.ctx, "wan");
  EXPECT_FALSE(down.value);
  EXPECT_TRUE(down.err.ok());
  // Matching is case-sensitive, so this is neither UP nor DOWN. The value is false here as it is
  // for DOWN, and just the error tells an unknown state from a link that is down.
  out("up\n");
  auto odd = f.ctl.CheckInterfaceUp(f.ctx, "wan");
  EXPECT_FALSE(odd.value);
  EXPECT_EQ(odd.err.Message(), "unexpected interface status for wan: \"up\"");

  out("12\n");
  EXPECT_EQ(f.ctl.CountStaleConnections(f.ctx, "1.2.3.4", 1080).value, 12);
  // A negative count is passed through; the one demand is that the trimmed output is a whole
  // number.
  out("-3");
  EXPECT_EQ(f.ctl.CountStaleConnections(f.ctx, "1.2.3.4", 1080).value, -3);
  // Pairs of an output and its quoted form in the message. "12 connections" is refused as a whole
  // instead of being read as 12.
  for (auto [o, q] : {std::pair{"", "\"\""}, {"12 connections", "\"12 connections\""}, {"1\"x", "\"1\\\"x\""}}) {
    out(o);
    auto [n, err] = f.ctl.CountStaleConnections(f.ctx, "1.2.3.4", 1080);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err.Message(), std::string("invalid stale connection count for 1.2.3.4:1080: ") + q);
  }
}

TEST(Controller, MultiLineQueriesParseTheOutput) {
  // Shows that the printed text reaches the right parser and that the parsed result comes back.
  Fixture f;
  f.runner->output = "total=5\nestablished=3\n";
  auto st = f.ctl.GetTCPConnectionStats(f.ctx, "1.2.3.4", 1080);
  EXPECT_EQ(st.value.Total, 5);
  f.runner->output = "total=x\n";
  // A parse error is returned as it is, without the "failed to get TCP connection stats" prefix
  // that a failed run receives.
  EXPECT_EQ(f.ctl.GetTCPConnectionStats(f.ctx, "1.2.3.4", 1080).err.Message(),
            "invalid TCP stats value for 1.2.3.4:1080: \"total=x\"");
  f.runner->output = "10.0.0.1 dev br-lan lladdr aa:bb:cc:dd:ee:ff REACHABLE\n";
  EXPECT_EQ(f.ctl.GetRouterConnectedDevices(f.ctx).value.size(), 1u);
  f.runner->output = "1 aa:bb:cc:dd:ee:ff 10.0.0.1 host\n";
  // at() throws on an empty list, which GoogleTest reports as a failure, where indexing would be
  // undefined behaviour.
  EXPECT_EQ(f.ctl.GetDHCPLeases(f.ctx).value.at(0).MAC, "AA:BB:CC:DD:EE:FF");
  f.runner->output = "aa:bb:cc:dd:ee:ff -40 dBm / -90 dBm\n";
  EXPECT_EQ(f.ctl.GetWiFiClients(f.ctx).value.at(0).NoiseDB, -90);
}

TEST(ScriptOutputTail, OneMaskedLineOfTheLastOutput) {
  const std::string longLine(1500, 'x');
  struct Case {
    std::string what, output;
    // Texts to replace with ***. An empty entry must be ignored, since it would otherwise match at
    // each position.
    std::vector<std::string> secrets;
    // Counts characters of the finished line. With 10, "two\\nthree" fits exactly as 3 + 2 + 5,
    // because the joining backslash and n count as two; adding "one" would need 15.
    std::size_t limit;
    // In the last case "abc-***-xyz" is cut to its final six characters, "**-xyz". Cutting before
    // masking would leave "et-xyz", with the end of the secret in plain sight.
    std::string want;
  } cases[] = {
      {"nothing printed", "", {}, 1024, ""},
      {"blank lines and spaces dropped", "\n  first  \n\n second\r\n\n", {}, 1024, "first\\nsecond"},
      {"control characters escaped", "a\tb\x1b[31m\n", {}, 1024, "a\\tb\\x1b[31m"},
      {"every occurrence of a secret masked", "pw=s3cr3t user s3cr3t\ns3cr3ts3cr3t", {"s3cr3t", ""}, 1024,
       "pw=*** user ***\\n******"},
      {"the last lines that fit", "one\ntwo\nthree\n", {}, 10, "two\\nthree"},
      {"a last line too long keeps its end", "head\n" + longLine, {}, 1024, std::string(1024, 'x')},
      {"masked before it is cut", "abc-secret-xyz", {"secret"}, 6, "**-xyz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptOutputTail(c.output, c.secrets, c.limit), c.want) << c.what;
  }
}

// A failed script leaves one warning with its name, status and last words,
// the proxy password masked; a cancelled caller's run is no script failure.
TEST(Controller, FailedScriptsAreLoggedWithTheirOutput) {
  // Declared before the controller, which is given a pointer to its log, so the log is destroyed
  // after it.
  ferrolane::testing::CapturedLog cap;
  auto runner = std::make_shared<FakeRunner>();
  OpenWrtController ctl(runner, &cap.log);
  runner->err = Error::New("exit status 1");
  // Ends with the password from Proxy(), to show that it is masked even when the script itself
  // prints it.
  runner->output = "starting\nnft: No such file or directory (pass p w)\n";
  EXPECT_FALSE(ctl.StartRedSocks(Context::Background(), Proxy(), 12301).ok());
  EXPECT_FALSE(ctl.StartRedSocks(Context::Background(), Proxy(), 12301).ok());  // throttled
  // A different script failing right after the throttled one is still logged, and a script that
  // printed nothing leaves an empty output field.
  runner->output = "";
  EXPECT_FALSE(ctl.ClearTraffic(Context::Background(), "AA:BB").ok());
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // The fake runner still returns its error, so the call fails, but the ended context keeps it out
  // of the log.
  EXPECT_FALSE(ctl.StopRedSocks(cancelled, "px-1").ok());

  // ElementsAre fixes both number and order: four failed calls leave two lines.
  EXPECT_THAT(cap.Lines(),
              ::testing::ElementsAre("warn Router script failed output=starting\\nnft: No such file or directory "
                                     "(pass ***) script=start-redsocks.sh status=exit status 1",
                                     "warn Router script failed output= script=remove-device-proxy.sh "
                                     "status=exit status 1"));
}

TEST(Controller, HostReadingsComeFromTheSystemItself) {
  Fixture f;
  char name[256] = {};
  // The last byte is held back so that the zeroed buffer stays terminated even if the name fills
  // the rest.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(f.ctl.HostName(), name);

  const auto ifaces = f.ctl.HostInterfaces();
  // Searched by name, because the order of the interfaces is not fixed.
  auto lo = std::find_if(ifaces.begin(), ifaces.end(), [](const core::HostInterface& i) { return i.name == "lo"; });
  // Stops the test here if the loopback interface is missing; the lines below would otherwise read
  // past the end.
  ASSERT_NE(lo, ifaces.end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_EQ(lo->mac, "00:00:00:00:00:00");

  const auto figures = f.ctl.HostFigures();
  // The figures are raw text, and their numbers change from moment to moment, so just the labels
  // are checked.
  EXPECT_NE(figures.processStatus.find("Threads:"), std::string::npos);
  EXPECT_NE(figures.memInfo.find("MemTotal:"), std::string::npos);
  EXPECT_FALSE(figures.loadAvg.empty());
  EXPECT_TRUE(f.runner->calls.empty()) << "no script is run";
}

TEST(HardwareAddress, UpperCaseHexPairs) {
  // Bytes below 16 keep their leading zero, as 0x0a gives "0A", and no colon follows the last
  // pair. An empty address gives an empty string.
  EXPECT_EQ(core::FormatHardwareAddress({0x0a, 0xbc, 0x00, 0x01, 0xfe, 0xff}), "0A:BC:00:01:FE:FF");
  EXPECT_EQ(core::FormatHardwareAddress({0, 0, 0, 0, 0, 0}), "00:00:00:00:00:00");
  EXPECT_EQ(core::FormatHardwareAddress({}), "");
}

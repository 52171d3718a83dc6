/*
 * Carries out router actions and queries by running named scripts with positional arguments and
 * turning their printed text into typed results. The script methods go through run, which chooses
 * whether standard input is fed, logs failures and hands back the output even beside an error; the
 * methods then add a prefix to the error and parse the text. Two kinds of work bypass run: traffic
 * figures are read from an instance's own path under runDir, and the connection tests dial or
 * probe from this process.
 */
#include "infra/system/sysctrl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "infra/system/dialer.h"
#include "infra/system/instance_traffic.h"
#include "infra/system/parsers.h"
#include "infra/system/socks5_probe.h"
#include "pkg/text/quote.h"

namespace ferrolane::system {
namespace {

std::string Dec(std::int64_t v) { return std::to_string(v); }

std::string Endpoint(const std::string& serverIP, std::int64_t port) { return serverIP + ":" + Dec(port); }

// The password goes on the script's standard input ("-" in its place), as
// every local user can read a process's arguments.
std::vector<std::string> ProxyArgs(const core::ProxyConfig& p) {
  // The order is positional: StartRedSocks appends the local port to these six values, and
  // UpdateRedSocks also puts the old ID in front, so a change here shifts the arguments of both
  // scripts.
  return {p.ProxyID, p.ServerIP, Dec(p.Port), p.Protocol, p.User, "-"};
}

// Belongs to the same run as the "-" in ProxyArgs. Thanks to the line feed it is not empty even
// for an empty password, so run takes the standard input path.
std::string ProxyInput(const core::ProxyConfig& p) { return p.Pass + "\n"; }

// An instance answers at once or not at all: a busy one is not waited for.
constexpr std::int64_t kTrafficWaitMs = 200;

}  // namespace

// Masking comes before the cut and the escaping: a cut could leave part of a secret, and escaping
// could change its bytes, and neither would match the search any more.
std::string ScriptOutputTail(std::string_view output, const std::vector<std::string>& secrets, std::size_t limit) {
  std::string masked(output);
  for (const std::string& secret : secrets) {
    // An empty string matches at every position, so the loop below would insert asterisks without
    // end; runs without a password pass one.
    if (secret.empty()) continue;
    // The search goes on behind the three asterisks just written, so a secret of "*" is not found
    // again in its own replacement.
    for (auto at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + 3)) {
      masked.replace(at, secret.size(), "***");
    }
  }
  std::string tail;
  std::string_view rest = masked;
  while (!rest.empty()) {
    // Walks the lines from the end. For "a\nb\n" the first round sees an empty line and skips it,
    // the next takes "b", the last takes "a", which goes in front.
    const auto cut = rest.find_last_of('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    line = TrimSpace(line);
    if (line.empty()) continue;
    std::string quoted = text::Quote(line);
    // Drops the first and last characters, the quotes that Quote puts around the text.
    std::string escaped = quoted.substr(1, quoted.size() - 2);
    // The separator counts as two bytes, a backslash and an n: 5 new bytes before a tail of 10
    // make 17.
    const std::size_t joined = escaped.size() + (tail.empty() ? 0 : 2 + tail.size());
    // The first line that does not fit ends the walk, even if a shorter one stands before it, so
    // no non-blank line is missing from the middle. With an empty tail, joined is escaped.size(),
    // so the subtraction below cannot wrap.
    if (joined > limit) {
      // A last line alone too long keeps its end.
      if (tail.empty()) tail = escaped.substr(escaped.size() - limit);
      break;
    }
    tail = tail.empty() ? std::move(escaped) : escaped + "\\n" + tail;
  }
  return tail;
}

// The runner is shared: main keeps its own reference and sets the environment on the same object
// later. Inside the constructor the plain names mean the parameters, which have been moved from.
OpenWrtController::OpenWrtController(std::shared_ptr<CommandRunner> runner, logging::Logger* log,
                                     std::string runDir, console::Printer print)
    : runner(std::move(runner)), failures(log), runDir(std::move(runDir)), print(std::move(print)) {}

Result<std::string> OpenWrtController::run(const Context& ctx, const std::string& name,
                                           const std::vector<std::string>& args, const std::string& input,
                                           const std::string& secret) {
  auto result =
      input.empty() ? runner->RunScript(ctx, name, args) : runner->RunScriptWithInput(ctx, name, args, input);
  // The context is asked after the run, so a failure that coincides with an ended context is
  // returned but not logged.
  if (result.err && !ctx.Err()) {
    failures.Warn("script " + name, "Router script failed",
                  {logging::Field::String("script", name), logging::Field::String("status", result.err.Message()),
                   logging::Field::String("output", ScriptOutputTail(result.value, {secret}))});
  }
  return result;
}

// Without a logger or printer, a failed run shows only in the returned error.
std::unique_ptr<OpenWrtController> NewOpenWrtController() {
  return std::make_unique<OpenWrtController>(std::make_shared<RealCommandRunner>());
}

Error OpenWrtController::InitFirewall(const Context& ctx) {
  return run(ctx, "init-firewall.sh", {}).err;
}

Error OpenWrtController::CleanFirewall(const Context& ctx) {
  return run(ctx, "clean-firewall.sh", {}).err;
}

Error OpenWrtController::SetupDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) {
  // An empty list counts as success without a script run, so whatever an earlier call set up stays
  // as it is.
  if (domains.empty()) return {};
  // Wrap is called on success too; the method relies on an empty error staying empty.
  return Error::Wrap("failed to setup domain whitelist: ",
                     run(ctx, "setup-domain-whitelist.sh", domains).err);
}

Error OpenWrtController::RefreshDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) {
  if (domains.empty()) return {};
  return Error::Wrap("failed to refresh domain whitelist: ",
                     run(ctx, "refresh-domain-whitelist.sh", domains).err);
}

// The password is handed over twice, as the script's input and as the secret to mask should the
// script print it.
Error OpenWrtController::StartRedSocks(const Context& ctx, const core::ProxyConfig& proxy, std::int64_t localPort) {
  auto args = ProxyArgs(proxy);
  args.push_back(Dec(localPort));
  return Error::Wrap("failed to start redsocks scripts: ",
                     run(ctx, "start-redsocks.sh", args, ProxyInput(proxy), proxy.Pass).err);
}

Error OpenWrtController::UpdateRedSocks(const Context& ctx, const std::string& oldProxyID,
                                        const core::ProxyConfig& newProxy, std::int64_t localPort) {
  std::vector<std::string> args{oldProxyID};
  // The temporary vector lives until the loop ends, so its strings can be moved out.
  for (auto& a : ProxyArgs(newProxy)) args.push_back(std::move(a));
  args.push_back(Dec(localPort));
  return Error::Wrap("failed to update redsocks: ",
                     run(ctx, "update-device-proxy.sh", args, ProxyInput(newProxy), newProxy.Pass).err);
}

Error OpenWrtController::StopRedSocks(const Context& ctx, const std::string& proxyID) {
  return run(ctx, "stop-redsocks.sh", {proxyID}).err;
}

Error OpenWrtController::RedirectTraffic(const Context& ctx, const std::string& mac, std::int64_t localPort) {
  return run(ctx, "add-device-proxy.sh", {mac, Dec(localPort)}).err;
}

Error OpenWrtController::ClearTraffic(const Context& ctx, const std::string& mac) {
  return run(ctx, "remove-device-proxy.sh", {mac}).err;
}

Error OpenWrtController::FlushConntrack(const Context& ctx, const std::string& scope) {
  return run(ctx, "flush-conntrack.sh", {scope}).err;
}

Result<bool> OpenWrtController::IsDeviceActive(const Context& ctx, const std::string& mac) {
  auto [out, err] = run(ctx, "check-arp.sh", {mac});
  if (err) return {false, Error::Wrap("failed to check arp scripts: ", err)};
  // Compared without trimming: only the bare word, with at most one line feed, means active. Any
  // other output is false without an error.
  return {out == "ACTIVE" || out == "ACTIVE\n", {}};
}

Result<std::string> OpenWrtController::ResolveMAC(const Context& ctx, const std::string& ip) {
  auto [out, err] = run(ctx, "resolve-mac.sh", {ip});
  if (err) return {"", Error::Wrap("resolve-mac script failed: ", err)};
  std::string mac(TrimSpace(out));
  // Both forms of "no entry" become errors, so a result without an error always holds a non-empty
  // string.
  if (mac.empty() || mac == "NOT_FOUND") return {"", Error::New("no ARP entry found for IP " + ip)};
  return {std::move(mac), {}};
}

Result<core::InstanceTraffic> OpenWrtController::GetInstanceTraffic(const Context& ctx,
                                                                   const std::string& proxyID) {
  // The ID names a file: only the names the scripts accept as IDs.
  if (!core::IsProxyID(proxyID)) return {{}, Error::New("invalid proxy ID")};
  // With the default directory, ID abc gives /var/run/ferrolane/relay-abc.stats.
  const std::string path = runDir + "/relay-" + proxyID + ".stats";
  std::int64_t waitMs = kTrafficWaitMs;
  if (auto remaining = ctx.Remaining()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*remaining);
    // The caller's deadline can only shorten the wait: 1500 ms left gives 200, 50 ms gives 50, and
    // 0.4 ms, cut to 0 by the cast, gives 1.
    waitMs = std::clamp<std::int64_t>(left.count(), 1, kTrafficWaitMs);
  }
  // An ended context is reported without touching the path.
  auto [t, err] = ctx.Err() ? Result<core::InstanceTraffic>{{}, ctx.Err()}
                             : ReadInstanceTraffic(path, std::chrono::milliseconds(waitMs));
  return {t, Error::Wrap("no traffic figures for " + proxyID + ": ", err)};
}

Error OpenWrtController::CheckRedSocksAlive(const Context& ctx, const std::string& proxyID) {
  auto [out, err] = run(ctx, "check-redsocks-alive.sh", {proxyID});
  std::string trimmed(TrimSpace(out));
  // Alive takes both a successful run and the exact word; either one alone is an error.
  if (!err && trimmed == "ALIVE") return {};
  // The script's own words are preferred as the detail; the run's error stands in only when
  // nothing was printed.
  std::string detail = (err && trimmed.empty()) ? err.Message() : trimmed;
  return Error::New("redsocks " + proxyID + " not alive: " + detail);
}

// False has two meanings, down or unknown, so callers must look at the error before the value.
Result<bool> OpenWrtController::CheckInterfaceUp(const Context& ctx, const std::string& iface) {
  auto [out, err] = run(ctx, "check-interface-up.sh", {iface});
  if (err) return {false, Error::Wrap("failed to check interface " + iface + ": ", err)};
  std::string status(TrimSpace(out));
  if (status == "UP") return {true, {}};
  if (status == "DOWN") return {false, {}};
  return {false, Error::New("unexpected interface status for " + iface + ": " + text::Quote(status))};
}

Result<std::int64_t> OpenWrtController::CountStaleConnections(const Context& ctx, const std::string& serverIP,
                                                              std::int64_t port) {
  auto [out, err] = run(ctx, "count-stale-connections.sh", {serverIP, Dec(port)});
  if (err) {
    return {0, Error::Wrap("failed to count stale connections for " + Endpoint(serverIP, port) + ": ", err)};
  }
  // A view into out, which therefore has to stay in scope until the last use below.
  std::string_view trimmed = TrimSpace(out);
  auto n = ParseInt64(trimmed);
  if (!n) {
    return {0, Error::New("invalid stale connection count for " + Endpoint(serverIP, port) + ": " +
                          text::Quote(trimmed))};
  }
  return {*n, {}};
}

Result<core::TCPConnectionStats> OpenWrtController::GetTCPConnectionStats(const Context& ctx,
                                                                         const std::string& serverIP,
                                                                         std::int64_t port) {
  auto [out, err] = run(ctx, "tcp-connection-stats.sh", {serverIP, Dec(port)});
  if (err) {
    return {{}, Error::Wrap("failed to get TCP connection stats for " + Endpoint(serverIP, port) + ": ", err)};
  }
  // The parser returns a Result of its own, so its errors reach the caller without the prefix used
  // above.
  return ParseTCPConnectionStats(out, serverIP, port);
}

Result<std::vector<core::RouterConnectedDevice>> OpenWrtController::GetRouterConnectedDevices(const Context& ctx) {
  auto [out, err] = run(ctx, "get-router-connected-devices.sh", {});
  if (err) return {{}, Error::Wrap("failed to get connected devices: ", err)};
  // This parser reports no error, so after a successful run the caller gets a list whatever was
  // printed; the lease and WiFi queries work the same way.
  return {ParseRouterConnectedDevices(out), {}};
}

Result<std::vector<core::DHCPLease>> OpenWrtController::GetDHCPLeases(const Context& ctx) {
  auto [out, err] = run(ctx, "get-dhcp-leases.sh", {});
  if (err) return {{}, Error::Wrap("failed to get DHCP leases: ", err)};
  return {ParseDHCPLeases(out), {}};
}

Result<std::vector<core::WiFiClient>> OpenWrtController::GetWiFiClients(const Context& ctx) {
  auto [out, err] = run(ctx, "get-wifi-clients.sh", {});
  if (err) return {{}, Error::Wrap("failed to get WiFi clients: ", err)};
  return {ParseWiFiClients(out), {}};
}

Error OpenWrtController::TestProxyAuth(const Context& ctx, const core::ProxyConfig& proxy) {
  // For other protocols only the server's address and port are dialled; user name and password
  // play no part. The comparison is exact, so "SOCKS5" takes this branch too.
  if (proxy.Protocol != "socks5") return DialCheck(ctx, proxy.ServerIP, proxy.Port, kProbeConnectLimit);
  return ProbeTunnel(ctx, proxy, kProbeHost, 443, {}, print);
}

Error OpenWrtController::TestTCPConnection(const Context& ctx, const std::string& host, std::int64_t port) {
  return DialCheck(ctx, host, port, kProbeConnectLimit);
}

}  // namespace ferrolane::system

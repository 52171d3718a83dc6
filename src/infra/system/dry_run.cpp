/*
 * Answers router actions from in-memory state. An action method passes its script name and
 * arguments to begin, which records the line, runs the listener and the hook, and says whether the
 * action may go on; the method then checks its arguments and reads or changes the state. One mutex
 * guards the recorded lines, the callbacks and the state. Since begin locks that mutex itself, it
 * has to be called before the method takes the lock. An argument that begin let through and the
 * method then refuses has therefore been recorded already.
 */
#include "infra/system/dry_run.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace ferrolane::system {
namespace {

std::string Dec(std::int64_t v) { return std::to_string(v); }

// The cast to unsigned char matters: tolower is undefined for a negative char, which a byte above
// 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scripts' own checks of their arguments; a failed one exits 2.
bool IsMAC(const std::string& s) {
  // Six pairs of hex digits and five colons make 6 * 2 + 5 = 17 characters.
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Indexes 2, 5, 8, 11 and 14 must hold the colons. Digits of either case pass, so callers
    // lower the address before they use it as a key.
    const bool colon = i % 3 == 2;
    if (colon ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The check is made on the full 64-bit value, so 65537 is refused and not cut down to port 1.
bool IsPort(std::int64_t p) { return p >= 1 && p <= 65535; }

// inet_pton returns 1 only for a well-formed address, so names and the empty string fail. The
// buffer fits the longer form, the 16 bytes of IPv6, and its content is dropped.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Linux keeps an interface name in 16 bytes with the terminator, hence at most 15 characters.
// "br-lan" and "eth0.2" pass; "-x" and "" do not.
bool IsIface(const std::string& s) {
  if (s.empty() || s.size() > 15 || s[0] == '.' || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '@' || c == '-';
  });
}

// Stands for arguments the script refuses, whatever the router's state.
const Error kInvalid = Error::New("exit status 2");
// Stands for a well-formed request the router cannot meet, such as a redirect without a firewall
// table.
const Error kFailed = Error::New("exit status 1");

// The instance's settings as the scripts compare them: a start with the same
// ones leaves a live instance alone.
bool SameSettings(const DryRunRouter::Instance& in, const core::ProxyConfig& p, std::int64_t port) {
  // The ID is not compared because the caller found the instance by it. The password cannot be:
  // the stored copy has it cleared.
  return in.proxy.ServerIP == p.ServerIP && in.proxy.Port == p.Port && in.proxy.Protocol == p.Protocol &&
         in.proxy.User == p.User && in.port == port;
}

// The password is left out of the arguments, with "-" in the sixth place, so it does not reach the
// recorded lines.
std::vector<std::string> ProxyArgs(const core::ProxyConfig& p, std::int64_t localPort) {
  return {p.ProxyID, p.ServerIP, Dec(p.Port), p.Protocol, p.User, "-", Dec(localPort)};
}

bool ValidProxy(const core::ProxyConfig& p, std::int64_t localPort) {
  // The match is exact, so "SOCKS5" is refused. ServerIP only has to be non-empty here; it is not
  // parsed as an address.
  static const std::set<std::string> kProtocols{"socks5", "socks4", "http-connect", "http-relay"};
  return core::IsProxyID(p.ProxyID) && !p.ServerIP.empty() && IsPort(p.Port) && kProtocols.count(p.Protocol) &&
         IsPort(localPort);
}

}  // namespace

std::string RouterAction::Line() const {
  std::string line = script;
  // Nothing is quoted, so an argument holding a space looks like two, and an empty one leaves two
  // spaces in a row. A proxy without a user is recorded as "... socks5  - 12345", and an expected
  // line has to match that.
  for (const auto& a : args) line += " " + a;
  return line;
}

// --- Recording and hooks ---

std::vector<std::string> DryRunRouter::Lines() const {
  // Returns a copy, so the caller can walk it while other threads go on recording.
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> DryRunRouter::Lines(const std::string& prefix) const {
  std::vector<std::string> out;
  // The loop runs over the copy that Lines() returned, so moving strings out of it leaves the
  // recorded ones intact.
  for (auto& l : Lines()) {
    // rfind from position 0 can match only at the start, which makes this a starts-with test; an
    // empty prefix takes every line.
    if (l.rfind(prefix, 0) == 0) out.push_back(std::move(l));
  }
  return out;
}

// Compares the whole line, arguments included; for the script name alone, use Lines with a prefix.
bool DryRunRouter::Ran(const std::string& line) const {
  auto all = Lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

void DryRunRouter::ClearLines() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void DryRunRouter::OnLine(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onLine_ = std::move(fn);
}

void DryRunRouter::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void DryRunRouter::FailOn(const std::string& prefix, RouterStep step) {
  // Takes the place of any hook set before, so a second FailOn ends the first. The prefix may
  // reach into the arguments: "stop-redsocks.sh p1" also catches an ID that begins with p1. The
  // lambda holds copies because it outlives this call.
  SetHook([prefix, step](const Context&, const RouterAction& a) -> std::optional<RouterStep> {
    if (a.Line().rfind(prefix, 0) == 0) return step;
    return std::nullopt;
  });
}

Error DryRunRouter::begin(const Context& ctx, RouterAction action, Error* after) {
  std::string line = action.Line();
  Hook hook;
  std::function<void(const std::string&)> onLine;
  {
    // The callbacks are copied under the lock and called after it is released. A hook may call the
    // setters, which lock the same non-recursive mutex and would otherwise deadlock. The copy also
    // keeps a running hook alive if SetHook replaces it meanwhile.
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    hook = hook_;
    onLine = onLine_;
  }
  // Comes before the context check, so an action turned away because its context has ended is
  // still recorded and logged.
  if (onLine) onLine(line);
  // As a script run: nothing runs once the context has ended, and one
  // that has finished stands even if the context ends meanwhile.
  if (Error e = ctx.Err()) return e;
  std::optional<RouterStep> step;
  if (hook) step = hook(ctx, action);
  // Tested first, so a step with both hang and err set waits and then reports the context's error.
  if (step && step->hang) {
    ctx.Wait();
    return ctx.Err();
  }
  if (!step || !step->err) return {};
  // Success is returned here so that the caller makes its change and then reports the error left
  // in after. A caller that passed no after gets the error at once and makes no change.
  if (step->applied && after != nullptr) {
    *after = step->err;
    return {};
  }
  return step->err;
}

// --- State ---

std::map<std::string, DryRunRouter::Instance> DryRunRouter::Instances() const {
  std::lock_guard lock(mu_);
  return instances_;
}

std::set<std::string> DryRunRouter::Running() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [id, in] : instances_) {
    if (in.alive) out.insert(id);
  }
  return out;
}

std::map<std::string, std::int64_t> DryRunRouter::Redirects() const {
  std::lock_guard lock(mu_);
  return redirects_;
}

bool DryRunRouter::FirewallUp() const {
  std::lock_guard lock(mu_);
  return firewall_;
}

std::vector<std::string> DryRunRouter::Whitelist() const {
  std::lock_guard lock(mu_);
  return whitelist_;
}

void DryRunRouter::Kill(const std::string& proxyID) {
  std::lock_guard lock(mu_);
  // The entry stays with alive false, which lets CheckRedSocksAlive tell a dead process from one
  // not started. An unknown ID is ignored.
  if (auto it = instances_.find(proxyID); it != instances_.end()) it->second.alive = false;
}

void DryRunRouter::PutInstance(const core::ProxyConfig& proxy, std::int64_t port) {
  std::lock_guard lock(mu_);
  Instance in{proxy, port, true};
  // Clears the stored copy only; the caller's proxy keeps its password.
  in.proxy.Pass.clear();
  instances_[proxy.ProxyID] = std::move(in);
}

void DryRunRouter::SetFirewallUp(bool up) {
  std::lock_guard lock(mu_);
  firewall_ = up;
}

void DryRunRouter::SetNeighbours(std::vector<core::RouterConnectedDevice> n) {
  std::lock_guard lock(mu_);
  neighbours_ = std::move(n);
}

void DryRunRouter::AddNeighbour(const std::string& ip, const std::string& mac, const std::string& state) {
  std::lock_guard lock(mu_);
  // Appends without looking for an entry with the same IP or MAC; ResolveMAC then answers with the
  // first usable one.
  neighbours_.push_back({ip, Lower(mac), "br-lan", state});
}

void DryRunRouter::SetDHCPLeases(std::vector<core::DHCPLease> l) {
  std::lock_guard lock(mu_);
  leases_ = std::move(l);
}

void DryRunRouter::SetWiFiClients(std::vector<core::WiFiClient> w) {
  std::lock_guard lock(mu_);
  wifi_ = std::move(w);
}

void DryRunRouter::SetStaleConnections(const std::string& serverIP, std::int64_t port, std::int64_t n) {
  std::lock_guard lock(mu_);
  stale_[{serverIP, port}] = n;
}

void DryRunRouter::SetTCPStats(const std::string& serverIP, std::int64_t port, core::TCPConnectionStats s) {
  std::lock_guard lock(mu_);
  stats_[{serverIP, port}] = std::move(s);
}

void DryRunRouter::SetInstanceTraffic(const std::string& proxyID, core::InstanceTraffic t) {
  std::lock_guard lock(mu_);
  traffic_[proxyID] = t;
}

void DryRunRouter::SetHostName(std::string name) {
  std::lock_guard lock(mu_);
  hostName_ = std::move(name);
}

void DryRunRouter::SetHostInterfaces(std::vector<core::HostInterface> ifaces) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(ifaces);
}

void DryRunRouter::SetInterfaceUp(const std::string& name, bool up) {
  std::lock_guard lock(mu_);
  for (auto& i : interfaces_) {
    if (i.name == name) {
      i.up = up;
      return;
    }
  }
  // An unknown name is added, so CheckInterfaceUp finds it from now on instead of failing.
  interfaces_.push_back({.name = name, .up = up, .loopback = false, .mac = ""});
}

void DryRunRouter::SetHostFigures(core::HostFigureTexts f) {
  std::lock_guard lock(mu_);
  figures_ = std::move(f);
}

// --- Instances ---

Error DryRunRouter::startLocked(const core::ProxyConfig& proxy, std::int64_t port) {
  // The caller must hold the mutex; it is not taken here.
  if (!ValidProxy(proxy, port)) return kInvalid;
  auto it = instances_.find(proxy.ProxyID);
  // Only a live instance is left alone. After Kill, a start with the same settings falls through
  // and stores a live one again.
  if (it != instances_.end() && it->second.alive && SameSettings(it->second, proxy, port)) return {};
  Instance in{proxy, port, true};
  in.proxy.Pass.clear();
  instances_[proxy.ProxyID] = std::move(in);
  return {};
}

Error DryRunRouter::StartRedSocks(const Context& ctx, const core::ProxyConfig& proxy, std::int64_t localPort) {
  Error after;
  Error err = begin(ctx, {"start-redsocks.sh", ProxyArgs(proxy, localPort)}, &after);
  if (!err) {
    std::lock_guard lock(mu_);
    err = startLocked(proxy, localPort);
  }
  // An error from begin or from the start itself wins over after, which counts only once the
  // change was made. On full success both are empty.
  return Error::Wrap("failed to start redsocks scripts: ", err ? err : after);
}

Error DryRunRouter::StopRedSocks(const Context& ctx, const std::string& proxyID) {
  Error after;
  if (Error err = begin(ctx, {"stop-redsocks.sh", {proxyID}}, &after)) return err;
  // Checked after begin, so a malformed ID still appears among the recorded lines.
  if (!core::IsProxyID(proxyID)) return kInvalid;
  std::lock_guard lock(mu_);
  instances_.erase(proxyID);  // a missing instance is stopped already
  return after;
}

Error DryRunRouter::UpdateRedSocks(const Context& ctx, const std::string& oldProxyID, const core::ProxyConfig& newProxy,
                                   std::int64_t localPort) {
  // The old ID goes first, followed by the same seven arguments a start records.
  std::vector<std::string> args{oldProxyID};
  for (auto& a : ProxyArgs(newProxy, localPort)) args.push_back(std::move(a));
  Error after;
  Error err = begin(ctx, {"update-device-proxy.sh", std::move(args)}, &after);
  if (!err) {
    // Both sides are checked before anything is erased, so a refused new proxy leaves the old
    // instance running.
    if (!core::IsProxyID(oldProxyID) || !ValidProxy(newProxy, localPort)) {
      err = kInvalid;
    } else {
      // The new instance takes the port over from the old one; the
      // redirection, keyed by port, stays.
      std::lock_guard lock(mu_);
      // Erasing first means that an update to the same ID and settings builds the instance anew.
      // An old ID that is not there does no harm. Both steps share one lock, so no reader sees the
      // gap between them.
      instances_.erase(oldProxyID);
      err = startLocked(newProxy, localPort);
    }
  }
  return Error::Wrap("failed to update redsocks: ", err ? err : after);
}

Error DryRunRouter::CheckRedSocksAlive(const Context& ctx, const std::string& proxyID) {
  std::string detail;
  // Every failure here ends up as text in one "not alive" error, including a hook's failure or an
  // ended context.
  if (Error err = begin(ctx, {"check-redsocks-alive.sh", {proxyID}})) {
    detail = err.Message();
  } else if (!core::IsProxyID(proxyID)) {
    detail = kInvalid.Message();
  } else {
    std::lock_guard lock(mu_);
    auto it = instances_.find(proxyID);
    if (it != instances_.end() && it->second.alive) return {};
    detail = it == instances_.end() ? "DEAD (not started)" : "DEAD (process gone)";
  }
  return Error::New("redsocks " + proxyID + " not alive: " + detail);
}

Result<core::InstanceTraffic> DryRunRouter::GetInstanceTraffic(const Context& ctx, const std::string& proxyID) {
  // Refused before begin, so a bad ID leaves no recorded line and does not reach the hook.
  if (!core::IsProxyID(proxyID)) return {{}, Error::New("invalid proxy ID")};
  Error err = begin(ctx, {"instance-traffic", {proxyID}});
  if (!err) {
    std::lock_guard lock(mu_);
    auto in = instances_.find(proxyID);
    auto t = traffic_.find(proxyID);
    // Figures alone are not enough: the instance must also be alive. They outlast a stop or a
    // kill, and are given out again once the instance is back.
    if (in != instances_.end() && in->second.alive && t != traffic_.end()) return {t->second, {}};
    err = Error::New("no answer");
  }
  return {{}, Error::Wrap("no traffic figures for " + proxyID + ": ", err)};
}

// --- Firewall ---

Error DryRunRouter::InitFirewall(const Context& ctx) {
  if (Error err = begin(ctx, {"init-firewall.sh", {}})) return err;
  std::lock_guard lock(mu_);
  // A fresh table, and no instance a killed daemon left behind.
  firewall_ = true;
  // Neighbours, leases, Wi-Fi clients and host readings are kept; only what the daemon sets up is
  // reset.
  redirects_.clear();
  whitelist_.clear();
  instances_.clear();
  return {};
}

Error DryRunRouter::CleanFirewall(const Context& ctx) {
  if (Error err = begin(ctx, {"clean-firewall.sh", {}})) return err;
  std::lock_guard lock(mu_);
  // Unlike InitFirewall, this leaves the instances as they are.
  firewall_ = false;
  redirects_.clear();
  whitelist_.clear();
  return {};
}

Error DryRunRouter::RedirectTraffic(const Context& ctx, const std::string& mac, std::int64_t localPort) {
  Error after;
  if (Error err = begin(ctx, {"add-device-proxy.sh", {mac, Dec(localPort)}}, &after)) return err;
  if (!IsMAC(mac) || !IsPort(localPort)) return kInvalid;
  std::lock_guard lock(mu_);
  if (!firewall_) return kFailed;  // no table to add to
  // Lower case gives each device one key: redirecting "AA:..." and then "aa:..." replaces the port
  // instead of adding a second entry.
  redirects_[Lower(mac)] = localPort;
  return after;
}

Error DryRunRouter::ClearTraffic(const Context& ctx, const std::string& mac) {
  Error after;
  if (Error err = begin(ctx, {"remove-device-proxy.sh", {mac}}, &after)) return err;
  // The firewall's state is not asked, so clearing succeeds even when the table is down.
  if (!IsMAC(mac)) return kInvalid;
  std::lock_guard lock(mu_);
  redirects_.erase(Lower(mac));  // one that is not there is gone already
  return after;
}

Error DryRunRouter::FlushConntrack(const Context& ctx, const std::string& scope) {
  if (Error err = begin(ctx, {"flush-conntrack.sh", {scope}})) return err;
  // No connection entries are modelled, so a valid flush changes nothing, not even the stale
  // counts.
  if (scope != "all" && !IsIP(scope)) return kInvalid;
  return {};
}

Error DryRunRouter::putWhitelist(const Context& ctx, const char* script, const char* failure,
                                  const std::vector<std::string>& domains) {
  // An empty list succeeds without a recorded line or a hook call, and the present whitelist
  // stays.
  if (domains.empty()) return {};
  if (Error err = begin(ctx, {script, domains})) return Error::Wrap(failure, err);
  std::lock_guard lock(mu_);
  // The new list replaces the old one whole; domains are not merged.
  whitelist_ = domains;
  return {};
}

Error DryRunRouter::SetupDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) {
  return putWhitelist(ctx, "setup-domain-whitelist.sh", "failed to setup domain whitelist: ", domains);
}

Error DryRunRouter::RefreshDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) {
  return putWhitelist(ctx, "refresh-domain-whitelist.sh", "failed to refresh domain whitelist: ", domains);
}

// --- Neighbours and connections ---

Result<bool> DryRunRouter::IsDeviceActive(const Context& ctx, const std::string& mac) {
  Error err = begin(ctx, {"check-arp.sh", {mac}});
  if (!err && !IsMAC(mac)) err = kInvalid;
  if (err) return {false, Error::Wrap("failed to check arp scripts: ", err)};
  static const std::set<std::string> kActive{"REACHABLE", "DELAY", "PROBE", "PERMANENT", "STALE"};
  std::lock_guard lock(mu_);
  const std::string want = Lower(mac);
  for (const auto& n : neighbours_) {
    // One fitting entry is enough: a device FAILED at one address and STALE at another counts as
    // active. Both sides are lowered because SetNeighbours stores MACs as given.
    if (Lower(n.MAC) == want && kActive.count(n.State)) return {true, {}};
  }
  return {false, {}};
}

Result<std::string> DryRunRouter::ResolveMAC(const Context& ctx, const std::string& ip) {
  Error err = begin(ctx, {"resolve-mac.sh", {ip}});
  if (!err && !IsIP(ip)) err = kInvalid;
  if (err) return {"", Error::Wrap("resolve-mac script failed: ", err)};
  std::lock_guard lock(mu_);
  for (const auto& n : neighbours_) {
    // Excludes two states instead of listing the good ones, so it is wider than IsDeviceActive: a
    // NOARP entry resolves here but does not count as active there. Addresses are compared as
    // text, so another spelling of the same IPv6 address is not found.
    if (n.IP == ip && n.State != "FAILED" && n.State != "INCOMPLETE" && !n.MAC.empty()) return {n.MAC, {}};
  }
  return {"", Error::New("no ARP entry found for IP " + ip)};
}

Result<bool> DryRunRouter::CheckInterfaceUp(const Context& ctx, const std::string& iface) {
  Error err = begin(ctx, {"check-interface-up.sh", {iface}});
  if (!err && !IsIface(iface)) err = kInvalid;
  if (!err) {
    std::lock_guard lock(mu_);
    for (const auto& i : interfaces_) {
      // An interface that is down is a valid answer, false without an error; only a missing one is
      // a failure.
      if (i.name == iface) return {i.up, {}};
    }
    err = kFailed;  // no such interface
  }
  return {false, Error::Wrap("failed to check interface " + iface + ": ", err)};
}

Result<std::int64_t> DryRunRouter::CountStaleConnections(const Context& ctx, const std::string& serverIP,
                                                         std::int64_t port) {
  Error err = begin(ctx, {"count-stale-connections.sh", {serverIP, Dec(port)}});
  if (!err && (!IsIP(serverIP) || !IsPort(port))) err = kInvalid;
  if (err) {
    return {0, Error::Wrap("failed to count stale connections for " + serverIP + ":" + Dec(port) + ": ", err)};
  }
  std::lock_guard lock(mu_);
  auto it = stale_.find({serverIP, port});
  // A server and port with no count set give 0, not an error.
  return {it == stale_.end() ? 0 : it->second, {}};
}

Result<core::TCPConnectionStats> DryRunRouter::GetTCPConnectionStats(const Context& ctx, const std::string& serverIP,
                                                                     std::int64_t port) {
  Error err = begin(ctx, {"tcp-connection-stats.sh", {serverIP, Dec(port)}});
  if (!err && (!IsIP(serverIP) || !IsPort(port))) err = kInvalid;
  if (err) {
    return {{}, Error::Wrap("failed to get TCP connection stats for " + serverIP + ":" + Dec(port) + ": ", err)};
  }
  std::lock_guard lock(mu_);
  auto it = stats_.find({serverIP, port});
  // A pair without figures gives default statistics and no error.
  return {it == stats_.end() ? core::TCPConnectionStats{} : it->second, {}};
}

Result<std::vector<core::RouterConnectedDevice>> DryRunRouter::GetRouterConnectedDevices(const Context& ctx) {
  if (Error err = begin(ctx, {"get-router-connected-devices.sh", {}})) {
    return {{}, Error::Wrap("failed to get connected devices: ", err)};
  }
  std::lock_guard lock(mu_);
  return {neighbours_, {}};
}

Result<std::vector<core::DHCPLease>> DryRunRouter::GetDHCPLeases(const Context& ctx) {
  if (Error err = begin(ctx, {"get-dhcp-leases.sh", {}})) return {{}, Error::Wrap("failed to get DHCP leases: ", err)};
  std::lock_guard lock(mu_);
  return {leases_, {}};
}

Result<std::vector<core::WiFiClient>> DryRunRouter::GetWiFiClients(const Context& ctx) {
  if (Error err = begin(ctx, {"get-wifi-clients.sh", {}}))
    return {{}, Error::Wrap("failed to get WiFi clients: ", err)};
  std::lock_guard lock(mu_);
  return {wifi_, {}};
}

// --- Probes the controller makes itself ---

Error DryRunRouter::TestProxyAuth(const Context& ctx, const core::ProxyConfig& proxy) {
  // Arguments are not checked and no state is read: the probe succeeds unless the hook or the
  // context makes it fail.
  return begin(ctx, {"test-proxy-auth", {proxy.ProxyID, proxy.ServerIP, Dec(proxy.Port), proxy.Protocol}});
}

Error DryRunRouter::TestTCPConnection(const Context& ctx, const std::string& host, std::int64_t port) {
  return begin(ctx, {"test-tcp-connection", {host, Dec(port)}});
}

// --- The host ---

std::string DryRunRouter::HostName() {
  // The host readings bypass begin, so they are not recorded and a hook cannot fail them.
  std::lock_guard lock(mu_);
  return hostName_;
}

std::vector<core::HostInterface> DryRunRouter::HostInterfaces() {
  std::lock_guard lock(mu_);
  return interfaces_;
}

core::HostFigureTexts DryRunRouter::HostFigures() {
  std::lock_guard lock(mu_);
  return figures_;
}

}  // namespace ferrolane::system

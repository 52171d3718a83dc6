// A router that runs nothing: each action is recorded as the script line the
// real controller would run, and the router's state (instances, redirects,
// firewall, whitelist, neighbour/DHCP/Wi-Fi tables, host readings) is kept in
// memory and changed the way the scripts change the real one. Errors carry
// the real controller's texts. For a dry run of the daemon and for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace ferrolane::system {

// One action as the router would see it: a script and its arguments, or for
// what the controller does itself, a name without ".sh" ("test-proxy-auth",
// "test-tcp-connection", "instance-traffic").
struct RouterAction {
  std::string script;
  std::vector<std::string> args;
  // "script arg arg ...": the recorded form.
  std::string Line() const;
};

// What a hook makes of an action. Empty: the action runs on the in-memory
// router. err: the action fails with it as its script's failure, changing
// nothing; with applied, it fails only once it has made its change (a script
// killed after its work). hang: the action waits until its context ends,
// then fails with the context's error. An action whose context has ended
// before it runs fails with the context's error without asking the hook.
struct RouterStep {
  Error err;
  bool hang = false;
  bool applied = false;
  static RouterStep Fail(const std::string& message) { return {Error::New(message), false, false}; }
  static RouterStep FailAfter(const std::string& message) { return {Error::New(message), false, true}; }
  static RouterStep Hang() { return {{}, true, false}; }
};

class DryRunRouter final : public core::SystemController {
 public:
  // A running (or dead, pid file left) instance. The password is not kept.
  struct Instance {
    core::ProxyConfig proxy;  // Pass empty
    std::int64_t port = 0;
    bool alive = true;
  };
  // Called for every action after it is recorded and before it runs, on the
  // caller's thread with no lock held: it may change the router's state (an
  // answer for this action) or return a step. It must be safe to call from
  // several threads at once.
  using Hook = std::function<std::optional<RouterStep>(const Context&, const RouterAction&)>;

  DryRunRouter() = default;

  // --- What the daemon asked for. ---
  std::vector<std::string> Lines() const;
  // The recorded lines that start with prefix ("start-redsocks.sh").
  std::vector<std::string> Lines(const std::string& prefix) const;
  bool Ran(const std::string& line) const;
  void ClearLines();
  // Also sends every recorded line to fn (a log shared with other fakes).
  void OnLine(std::function<void(const std::string&)> fn);

  void SetHook(Hook hook);
  // A hook that answers every action whose line starts with prefix with step.
  void FailOn(const std::string& prefix, RouterStep step);

  // --- The router's state. ---
  std::map<std::string, Instance> Instances() const;
  // IDs of the instances that are alive.
  std::set<std::string> Running() const;
  // Lower-case MAC -> local port, as the firewall map holds them.
  std::map<std::string, std::int64_t> Redirects() const;
  bool FirewallUp() const;
  std::vector<std::string> Whitelist() const;
  // The instance's process dies; its files stay, as after a crash.
  void Kill(const std::string& proxyID);
  // An instance the router runs already, whatever its settings (no action
  // recorded, nothing checked).
  void PutInstance(const core::ProxyConfig& proxy, std::int64_t port);
  // Sets the firewall's state without a recorded action (the router as the
  // daemon finds it).
  void SetFirewallUp(bool up);
  void SetNeighbours(std::vector<core::RouterConnectedDevice> n);
  // Adds a neighbour entry ("REACHABLE" unless given) for mac at ip.
  void AddNeighbour(const std::string& ip, const std::string& mac, const std::string& state = "REACHABLE");
  void SetDHCPLeases(std::vector<core::DHCPLease> l);
  void SetWiFiClients(std::vector<core::WiFiClient> w);
  void SetStaleConnections(const std::string& serverIP, std::int64_t port, std::int64_t n);
  void SetTCPStats(const std::string& serverIP, std::int64_t port, core::TCPConnectionStats s);
  void SetInstanceTraffic(const std::string& proxyID, core::InstanceTraffic t);
  void SetHostName(std::string name);
  // The host's interfaces; the router's interface checks read them too.
  void SetHostInterfaces(std::vector<core::HostInterface> ifaces);
  void SetInterfaceUp(const std::string& name, bool up);
  void SetHostFigures(core::HostFigureTexts f);

  // --- core::SystemController ---
  Error StartRedSocks(const Context& ctx, const core::ProxyConfig& proxy, std::int64_t localPort) override;
  Error StopRedSocks(const Context& ctx, const std::string& proxyID) override;
  Error UpdateRedSocks(const Context& ctx, const std::string& oldProxyID, const core::ProxyConfig& newProxy,
                       std::int64_t localPort) override;
  Error CheckRedSocksAlive(const Context& ctx, const std::string& proxyID) override;
  Error RedirectTraffic(const Context& ctx, const std::string& mac, std::int64_t localPort) override;
  Error ClearTraffic(const Context& ctx, const std::string& mac) override;
  Error FlushConntrack(const Context& ctx, const std::string& scope) override;
  Result<bool> IsDeviceActive(const Context& ctx, const std::string& mac) override;
  Result<std::string> ResolveMAC(const Context& ctx, const std::string& ip) override;
  Error TestProxyAuth(const Context& ctx, const core::ProxyConfig& proxy) override;
  Error TestTCPConnection(const Context& ctx, const std::string& host, std::int64_t port) override;
  Result<bool> CheckInterfaceUp(const Context& ctx, const std::string& iface) override;
  Result<std::int64_t> CountStaleConnections(const Context& ctx, const std::string& serverIP,
                                             std::int64_t port) override;
  Result<core::TCPConnectionStats> GetTCPConnectionStats(const Context& ctx, const std::string& serverIP,
                                                         std::int64_t port) override;
  Result<std::vector<core::RouterConnectedDevice>> GetRouterConnectedDevices(const Context& ctx) override;
  Result<std::vector<core::DHCPLease>> GetDHCPLeases(const Context& ctx) override;
  Result<std::vector<core::WiFiClient>> GetWiFiClients(const Context& ctx) override;
  Error InitFirewall(const Context& ctx) override;
  Error CleanFirewall(const Context& ctx) override;
  Error SetupDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) override;
  Error RefreshDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) override;
  Result<core::InstanceTraffic> GetInstanceTraffic(const Context& ctx, const std::string& proxyID) override;
  std::string HostName() override;
  std::vector<core::HostInterface> HostInterfaces() override;
  core::HostFigureTexts HostFigures() override;

 private:
  // Records the action and lets the hook decide; an error when the action
  // must not run (the hook's failure, or the context's end). after, when
  // given, takes a failure that comes once the action has made its change.
  Error begin(const Context& ctx, RouterAction action, Error* after = nullptr);
  Error startLocked(const core::ProxyConfig& proxy, std::int64_t port);
  // Set-up and refresh of the whitelist differ only in the script and the
  // error text.
  Error putWhitelist(const Context& ctx, const char* script, const char* failure,
                     const std::vector<std::string>& domains);

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> onLine_;
  Hook hook_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::int64_t> redirects_;
  bool firewall_ = false;
  std::vector<std::string> whitelist_;
  std::vector<core::RouterConnectedDevice> neighbours_;
  std::vector<core::DHCPLease> leases_;
  std::vector<core::WiFiClient> wifi_;
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> stale_;
  std::map<std::pair<std::string, std::int64_t>, core::TCPConnectionStats> stats_;
  std::map<std::string, core::InstanceTraffic> traffic_;
  std::string hostName_ = "router-host";
  std::vector<core::HostInterface> interfaces_;
  core::HostFigureTexts figures_;
};

}  // namespace ferrolane::system

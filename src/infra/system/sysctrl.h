// The router as the daemon sees it: every router action and query is one run
// of a script from the scripts directory; the tunnel probe speaks SOCKS5 itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "infra/system/runner.h"
#include "pkg/console/console.h"
#include "pkg/logging/throttle.h"

namespace ferrolane::system {

class OpenWrtController final : public core::SystemController {
 public:
  // log, when given, gets one warning per failed script run (per script at
  // most one per 10 s) with what the script printed last. runDir: where the
  // scripts keep the instances' files (FERROLANE_RUN_DIR).
  // print takes the tunnel probe's progress lines.
  explicit OpenWrtController(std::shared_ptr<CommandRunner> runner, logging::Logger* log = nullptr,
                             std::string runDir = kDefaultRunDir, console::Printer print = {});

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
  // Asks the instance's own socket, not a script: /devices asks every
  // instance each time, and a process per device would cost more than the
  // answer.
  Result<core::InstanceTraffic> GetInstanceTraffic(const Context& ctx, const std::string& proxyID) override;

  // The host's own readings (host.cpp): system calls and /proc, no script.
  std::string HostName() override;
  std::vector<core::HostInterface> HostInterfaces() override;
  core::HostFigureTexts HostFigures() override;

  static constexpr const char* kDefaultRunDir = "/var/run/ferrolane";

 private:
  // One script run; a failure that is the script's own (not a cancelled
  // caller) is logged, with secret masked in the output.
  Result<std::string> run(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                          const std::string& input = "", const std::string& secret = "");

  std::shared_ptr<CommandRunner> runner;
  logging::ThrottledWarnings failures;
  std::string runDir;
  console::Printer print;
};

// The end of a script's output as one line for a log record: every
// occurrence of a secret replaced by "***", then the last lines that fit in
// limit bytes once control characters are escaped, joined by "\n".
std::string ScriptOutputTail(std::string_view output, const std::vector<std::string>& secrets,
                             std::size_t limit = 1024);

// A controller over a RealCommandRunner.
std::unique_ptr<OpenWrtController> NewOpenWrtController();

}  // namespace ferrolane::system

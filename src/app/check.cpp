/*
 * Reports which settings the daemon would run with, using the SettingsFor of a real start so that
 * defaults and fallbacks come out the same. CheckConfiguration loads the file, collects errors and
 * warnings, and has Settings render the result as text; RunCheck prints both parts and returns the
 * status. A file that does not load still gives a full report, based on the development defaults.
 */
#include "app/check.h"

#include <vector>

#include "api/credential_view.h"
#include "api/server.h"
#include "core/config.h"
#include "core/resource_pool.h"
#include "pkg/console/console.h"

namespace ferrolane::app {
namespace {

void Line(std::string& out, const std::string& key, const std::string& value) {
  std::string padded = key;
  // Pads short keys only, because resize would cut a longer one. "gateway_name" has 12 characters
  // and gets 16 spaces, then the separating one.
  if (padded.size() < 28) padded.resize(28, ' ');
  out += padded + " " + value + "\n";
}

std::string Or(const std::string& value, const std::string& whenEmpty) {
  return value.empty() ? whenEmpty : value;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Keys that are read and kept but change nothing; listed when set so that
// nobody waits for them to work.
std::vector<std::string> WithoutEffect(const core::GatewayConfig& c) {
  std::vector<std::string> set;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) set.push_back(key);
  };
  auto num = [&](const char* key, std::int64_t v) {
    // Zero stands for not set, so a key written out with the value 0 is not listed.
    if (v != 0) set.push_back(key);
  };
  text("server.listen", c.Server.Listen);
  text("network.lan_subnet", c.Network.LANSubnet);
  text("control_center.timeout", c.ControlCenter.Timeout);
  num("control_center.retry_count", c.ControlCenter.RetryCount);
  text("control_center.retry_interval", c.ControlCenter.RetryInterval);
  text("health_check.device_check_interval", c.HealthCheck.DeviceCheckInterval);
  text("health_check.proxy_check_interval", c.HealthCheck.ProxyCheckInterval);
  text("health_check.heartbeat_timeout", c.HealthCheck.HeartbeatTimeout);
  text("log.level", c.Log.Level);
  text("log.file", c.Log.File);
  num("log.max_size_mb", c.Log.MaxSizeMB);
  return set;
}

std::string Settings(const CommandLine& cl, const StartupSettings& s) {
  // Null when the configuration was not loaded; the lines that need it are then left out or marked
  // as defaults.
  const core::GatewayConfig* c = s.config.get();
  std::string out;
  Line(out, "configuration", cl.configPath + (c ? "" : " (not loaded: development defaults)"));
  if (c) {
    Line(out, "gateway_name", Or(c->GatewayName, "(empty: the host name)"));
    Line(out, "whitelist_domains", Or(Join(c->WhitelistDomains), "(none: no whitelist)"));
    Line(out, "network.lan_interface", Or(c->Network.LANInterface, "(empty: auto-provisioning takes every interface)"));
    Line(out, "network.gateway_ip", Or(c->Network.GatewayIP, "(empty)"));
    Line(out, "network.upstream_interface", Or(c->Network.UpstreamInterface, "(empty: the built-in default)"));
    Line(out, "network.proxy_udp",
         c->Network.ProxyUDP ? "true (a proxied device's UDP goes through its proxy where the proxy carries it)"
                             : "false (a proxied device's UDP but DNS is refused)");
  }
  // Works out the slots with a null configuration too.
  core::PoolSizing pool = core::SizeResourcePool(c);
  std::int64_t n = pool.maxDevices;
  // Both ranges include their last number, hence the - 1: with 100 slots and a first port of 12000
  // the line reads 12000-12099.
  Line(out, "slots",
       std::to_string(n) + ": redsocks ports " + std::to_string(pool.portStart) + "-" +
           std::to_string(pool.portStart + n - 1) + ", firewall marks " + std::to_string(pool.markStart) + "-" +
           std::to_string(pool.markStart + n - 1) + (pool.withDefaults ? " (default)" : ""));
  Line(out, "control_center.api_url",
       s.controlCenterURL + (c && !c->ControlCenter.APIURL.empty() ? "" : " (built-in default)"));
  Line(out, "state.file", s.stateFilePath + (c && !c->State.File.empty() ? "" : " (default)"));
  if (c) Line(out, "auto_provision", c->AutoProvision ? "true" : "false");
  // Taken from the command line, not from the configuration.
  Line(out, "http port", std::to_string(cl.port));
  if (c) {
    Line(out, "server.allowed_hosts",
         Or(Join(c->Server.AllowedHosts), "(none: addresses, localhost, single labels, .lan, .local, .home.arpa)"));
    Line(out, "server.allowed_origins", Or(Join(c->Server.AllowedOrigins), "(none: the API's own host only)"));
  }
  // The same choice the service makes: the key, else the file.
  const bool fromKey = c && !c->Server.OperatorToken.empty();
  // An empty argument makes OperatorToken turn to the token file, so the report also shows a token
  // found there.
  const std::string token = api::OperatorToken(fromKey ? c->Server.OperatorToken : "");
  // The token is masked and followed by its source. That matters when both exist: the configured
  // one wins and the file is not read.
  Line(out, "operator token",
       token.empty() ? std::string("(none: operator endpoints are open)")
                     : api::MaskSecret(token) + (fromKey ? " (server.operator_token)"
                                                         : " (" + std::string(api::kOperatorTokenFile) + ")"));
  Line(out, "allowed_agents", std::to_string(s.staticCredentials.size()));
  for (const auto& a : s.staticCredentials) {
    // The secret passes through MaskSecret, as this text goes to standard output.
    out += "  - agent_id: " + a.AgentID + ", agent_name: " + a.AgentName + ", api_key: " + a.APIKey +
           ", api_secret: " + api::MaskSecret(a.APISecret) + "\n";
  }
  // Without a configuration SettingsFor supplies one credential, so element 0 exists. An empty key
  // there means its secret is a random one that no agent can know, and the hint tells how to set a
  // pair.
  if (!c && s.staticCredentials[0].APIKey.empty()) {
    out += "    (no key: set FERROLANE_DEV_API_KEY and FERROLANE_DEV_API_SECRET, or " +
           std::string(kDevCredentialsFile) + ")\n";
  }
  if (c) {
    std::vector<std::string> idle = WithoutEffect(*c);
    if (!idle.empty()) Line(out, "set but without effect", Join(idle));
  }
  return out;
}

}  // namespace

CheckReport CheckConfiguration(const CommandLine& cl) {
  CheckReport r;
  std::vector<std::string> ignored;
  // The loader start-up runs through the configuration manager.
  auto [cfg, err] = core::LoadConfig(cl.configPath, &ignored);
  if (err) {
    r.problems += "error: " + err.Message() + "\n";
    r.status = 1;
  }
  for (const auto& w : ignored) r.problems += "warning: " + w + "\n";
  // SettingsFor copies the configuration, so handing it the address of a local is enough.
  r.settings = Settings(cl, SettingsFor(err ? nullptr : &cfg));
  return r;
}

int RunCheck(const CommandLine& cl) {
  CheckReport r = CheckConfiguration(cl);
  console::WriteAll(1, r.settings);
  // Standard error stays empty when there is nothing to report.
  if (!r.problems.empty()) console::WriteAll(2, r.problems);
  return r.status;
}

}  // namespace ferrolane::app

/*
 * Turns hosts seen by the router into registered devices, one pass per provisioning tick. The pass
 * drops the router's own addresses and unsuitable clients, then provisionClient builds an identity
 * from the gateway name, IP and MAC and hands it to the lifecycle. Clients are taken one after
 * another, and a failure is at most printed, so the rest still get their turn.
 */
#include "core/health.h"

namespace ferrolane::core {

std::string sanitize(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ' || c == ':' || c == '.') c = '-';
  }
  return out;
}

std::set<std::string> HealthChecker::getRouterMACs() {
  std::set<std::string> macs;
  for (auto& iface : systm->HostInterfaces()) {
    if (!iface.HasHardwareAddress()) continue;
    macs.insert(std::move(iface.mac));
  }
  return macs;
}

void HealthChecker::autoProvisionDevices(const Context& ctx) {
  // Nothing is queued while the link is marked down; a later tick reads the client list afresh.
  if (upstream_.wasDown || !lifecycle->HasPool()) return;
  auto [clients, err] = systm->GetRouterConnectedDevices(ctx);
  if (err) {
    print("[autoProvision] GetRouterConnectedDevices failed: " + err.String());
    return;
  }
  const auto routerMACs = getRouterMACs();
  for (const auto& client : clients) {
    if (ctx.Done()) return;
    if (client.MAC.empty()) continue;
    if (client.State == "FAILED") continue;
    const MAC mac(client.MAC);
    if (routerMACs.count(mac.str()) > 0) continue;
    if (!opt_.gatewayIP.empty() && client.IP == opt_.gatewayIP) continue;
    // A client whose interface is unknown passes, and an empty lanInterface turns this filter off.
    if (!opt_.lanInterface.empty() && !client.Interface.empty() && client.Interface != opt_.lanInterface) continue;
    provisionClient(ctx, client, mac);
  }
}

void HealthChecker::provisionClient(const Context& ctx, const RouterConnectedDevice& client, const MAC& mac) {
  const std::string key = sanitize(opt_.gatewayName) + "_" + sanitize(client.IP) + "_" + sanitize(client.MAC);
  Applicant applicant{.credential = {.APIKey = key,
                                     .APISecret = RandomSecret(),
                                     .AgentID = key,
                                     .AgentName = "Auto-" + opt_.gatewayName + "-" + client.MAC,
                                     .SelfKeyed = true},
                      .mac = mac,
                      .admit = Applicant::Admit::kOnSuccess};

  const Registration reg = lifecycle->Register(ctx, applicant);
  switch (reg.failed) {
    case ProvisionStep::kNone:
      // Clients already registered come through here on each pass too, so only new ones are
      // printed.
      if (!reg.existing) {
        print("[autoProvision] ✅ Auto-provisioned " + mac.str() + " (" + client.IP + ") → proxy " + reg.lease.ProxyID);
      }
      return;
    case ProvisionStep::kLease:
      print("[autoProvision] AcquireProxy failed for " + mac.str() + " (" + client.IP + "): " + reg.cause.String());
      return;
    case ProvisionStep::kSlot:
      print("[autoProvision] Pool exhausted for " + mac.str() + ": " + reg.cause.String());
      return;
    case ProvisionStep::kInstance:
      print("[autoProvision] StartRedSocks failed for " + mac.str() + ": " + reg.cause.String());
      return;
    case ProvisionStep::kRedirect:
      print("[autoProvision] RedirectTraffic failed for " + mac.str() + ": " + reg.cause.String());
      return;
    case ProvisionStep::kConflict:
    case ProvisionStep::kRegistry:
      return;
  }
}

}  // namespace ferrolane::core

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/health.h"
#include "core/health_internal.h"

namespace ferrolane::core {

std::vector<std::vector<unsigned char>> listHardwareAddresses() {
  std::vector<std::vector<unsigned char>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    out.emplace_back(ll->sll_addr, ll->sll_addr + len);
  }
  ::freeifaddrs(list);
  return out;
}

std::string formatHardwareAddress(const std::vector<unsigned char>& addr) {
  static const char kHex[] = "0123456789ABCDEF";
  bool nonzero = false;
  std::string out;
  for (unsigned char b : addr) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
    nonzero = nonzero || b != 0;
  }
  // The loopback's all-zero address is no hardware address.
  return nonzero ? out : std::string();
}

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
  for (const auto& addr : opt_.hardwareAddresses()) {
    auto text = formatHardwareAddress(addr);
    if (!text.empty()) macs.insert(std::move(text));
  }
  return macs;
}

void HealthChecker::autoProvisionDevices(const Context& ctx) {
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
    if (routerMACs.count(ToUpper(client.MAC)) > 0) continue;
    if (!opt_.gatewayIP.empty() && client.IP == opt_.gatewayIP) continue;
    if (!opt_.lanInterface.empty() && !client.Interface.empty() && client.Interface != opt_.lanInterface) continue;
    provisionClient(ctx, client);
  }
}

void HealthChecker::provisionClient(const Context& ctx, const RouterConnectedDevice& client) {
  const std::string mac = ToUpper(client.MAC);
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
      if (!reg.existing) {
        print("[autoProvision] ✅ Auto-provisioned " + mac + " (" + client.IP + ") → proxy " + reg.lease.ProxyID);
      }
      return;
    case ProvisionStep::kLease:
      print("[autoProvision] AcquireProxy failed for " + mac + " (" + client.IP + "): " + reg.cause.String());
      return;
    case ProvisionStep::kSlot:
      print("[autoProvision] Pool exhausted for " + mac + ": " + reg.cause.String());
      return;
    case ProvisionStep::kInstance:
      print("[autoProvision] StartRedSocks failed for " + mac + ": " + reg.cause.String());
      return;
    case ProvisionStep::kRedirect:
      print("[autoProvision] RedirectTraffic failed for " + mac + ": " + reg.cause.String());
      return;
    case ProvisionStep::kConflict:
    case ProvisionStep::kRegistry:
      return;
  }
}

}  // namespace ferrolane::core

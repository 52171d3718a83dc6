// The router as the operator sees it: its clients joined with the registry,
// and an on-demand check of what the supervision loop watches.
#include <map>
#include <optional>

#include "api/server.h"

namespace ferrolane::api {
namespace {

// The interface checked when there is no configuration manager, when loading fails, or when the
// configuration names no upstream interface.
constexpr const char* kDefaultUpstream = "wwan2";

// Connection figures for one diagnostics run, keyed by "ip:port". Devices sharing an endpoint
// reuse its entry, so the sums take each endpoint once: two devices on one endpoint with 5
// connections add 5 to total, not 10.
struct EndpointStats {
  std::map<std::string, core::TCPConnectionStats> byKey;
  std::int64_t total = 0;
  std::int64_t established = 0;
  std::int64_t stale = 0;
};

}  // namespace

void GatewayAPI::HandleRouterDevices(Writer& w, Request& r) {
  core::SystemController* sys = systm;
  // The neighbour list is the base of the answer, so its failure ends the request with 500. The
  // leases and stations read next only add to it.
  auto [neighbours, err] = sys->GetRouterConnectedDevices(r.Ctx());
  if (err) return WriteError(w, 500, "failed to get connected devices: " + err.Message());

  // Leases and stations carry upper-case MACs; unreadable ones only leave
  // out host names and Wi-Fi data.
  std::map<std::string, std::string> hostnames;
  if (auto [leases, lerr] = sys->GetDHCPLeases(r.Ctx()); !lerr) {
    for (const auto& l : leases) {
      // Skipping empty names keeps a nameless lease from yielding an empty "hostname" or wiping a
      // name an earlier lease gave for the same MAC.
      if (!l.Hostname.empty()) hostnames[l.MAC] = l.Hostname;
    }
  }
  std::map<std::string, core::WiFiClient> stations;
  if (auto [clients, werr] = sys->GetWiFiClients(r.Ctx()); !werr) {
    for (const auto& c : clients) stations[c.MAC] = c;
  }

  ordered_json list = ordered_json::array();
  for (const core::RouterConnectedDevice& n : neighbours) {
    // Both maps are searched by the text core::MAC gives, while the answer reports n.MAC just as
    // the neighbour list had it.
    const core::MAC mac(n.MAC);
    auto host = hostnames.find(mac.str());
    auto station = stations.find(mac.str());
    std::optional<core::ActiveDevice> reg;
    // An unregistered neighbour leaves reg empty and is still listed. For a registered one, reg
    // holds the snapshot for the whole turn of the loop, which keeps the lease pointer below
    // valid.
    if (core::DevicePtr live = dm->GetDevice(mac)) reg = dm->Snapshot(live);
    const core::ProxyConfig* lease = reg ? reg->ProxyConfig.get() : nullptr;

    // Members go in by ascending key, so the tests on station and lease recur below; grouping them
    // would reorder the answer.
    ordered_json item = ordered_json::object();
    if (reg && reg->Credential) item["agent_id"] = reg->Credential->AgentID;
    if (station != stations.end()) {
      item["connection"] = "wifi";
    } else if (!n.MAC.empty()) {
      item["connection"] = "ethernet";
    }
    item["has_proxy"] = lease != nullptr;
    if (host != hostnames.end()) item["hostname"] = host->second;
    item["interface"] = n.Interface;
    item["ip"] = n.IP;
    item["mac"] = n.MAC;
    if (station != stations.end()) item["noise_db"] = station->second.NoiseDB;
    if (lease) item["proxy_id"] = lease->ProxyID;
    if (lease) item["proxy_ip"] = lease->ServerIP;
    if (reg) item["redsocks_port"] = reg->RedsocksPort;
    item["registered"] = reg.has_value();
    if (station != stations.end()) item["signal_db"] = station->second.SignalDB;
    item["state"] = n.State;
    list.push_back(std::move(item));
  }
  WriteOK(w, "获取路由器硬件直连设备成功", std::move(list));
}

void GatewayAPI::HandleRouterDiagnostics(Writer& w, Request& r) {
  core::SystemController* sys = systm;
  const Context& ctx = r.Ctx();

  std::string upstream = kDefaultUpstream;
  if (cm != nullptr) {
    auto [cfg, err] = cm->Load();
    if (!err && cfg && !cfg->Network.UpstreamInterface.empty()) upstream = cfg->Network.UpstreamInterface;
  }

  ordered_json warnings = ordered_json::array();
  std::string upstreamStatus;
  if (auto [up, err] = sys->CheckInterfaceUp(ctx, upstream); err) {
    upstreamStatus = "unknown";
    warnings.push_back("upstream interface check failed: " + err.Message());
  } else {
    upstreamStatus = up ? "up" : "down";
  }

  const std::vector<core::DevicePtr> devices = dm->GetActiveDevices();
  EndpointStats tcp;
  std::int64_t alive = 0;
  std::int64_t dead = 0;
  ordered_json items = ordered_json::array();
  for (const core::DevicePtr& live : devices) {
    // A copy: the supervision loop changes the lease, the renewing flag and
    // the last sighting meanwhile.
    const core::ActiveDevice d = dm->Snapshot(live);
    const core::ProxyConfig* lease = d.ProxyConfig.get();

    Error aliveErr;
    std::string statsKey;
    if (lease) {
      aliveErr = sys->CheckRedSocksAlive(ctx, lease->ProxyID);
      ++(aliveErr ? dead : alive);
      if (!lease->ServerIP.empty() && lease->Port > 0) {
        statsKey = lease->ServerIP + ":" + std::to_string(lease->Port);
        if (!tcp.byKey.count(statsKey)) {
          auto [stats, err] = sys->GetTCPConnectionStats(ctx, lease->ServerIP, lease->Port);
          if (err) {
            warnings.push_back("tcp stats failed for " + statsKey + ": " + err.Message());
            stats = core::TCPConnectionStats{};
          }
          tcp.total += stats.Total;
          tcp.established += stats.Established;
          tcp.stale += stats.Stale;
          tcp.byKey.emplace(statsKey, std::move(stats));
        }
      }
    } else {
      ++dead;
    }

    ordered_json item = ordered_json::object();
    if (d.Credential) item["agent_id"] = d.Credential->AgentID;
    if (lease) item["endpoint"] = JoinHostPort(lease->ServerIP, lease->Port);
    item["last_seen_age"] = clock->UnixNow() - d.LastSeenAt;
    item["last_seen_at"] = d.LastSeenAt;
    item["mac"] = d.MAC.str();
    if (lease) item["protocol"] = lease->Protocol;
    if (lease) item["proxy_id"] = lease->ProxyID;
    item["proxy_status"] = !lease ? "missing" : aliveErr ? "dead" : "alive";
    item["redsocks_alive"] = lease != nullptr && !aliveErr;
    if (lease && aliveErr) item["redsocks_error"] = aliveErr.Message();
    item["redsocks_port"] = d.RedsocksPort;
    item["renewing"] = d.Renewing;
    if (lease) item["server_ip"] = lease->ServerIP;
    if (lease) item["server_port"] = lease->Port;
    if (!statsKey.empty()) item["tcp"] = core::ToJSON(tcp.byKey.at(statsKey));
    items.push_back(std::move(item));
  }

  const std::int64_t count = static_cast<std::int64_t>(devices.size());
  std::string health = "healthy";
  if (upstreamStatus == "down" || (count > 0 && dead == count)) {
    health = "critical";
  } else if (dead > 0 || tcp.stale > 0) {
    health = "degraded";
  }

  ordered_json result = ordered_json::object();
  result["active_device_count"] = count;
  result["checked_at"] = clock->UnixNow();
  result["health"] = health;
  result["items"] = std::move(items);
  result["redsocks_alive"] = alive;
  result["redsocks_dead"] = dead;
  result["stale_warning"] = tcp.stale > 0;
  result["tcp_established"] = tcp.established;
  result["tcp_stale"] = tcp.stale;
  result["tcp_total"] = tcp.total;
  result["upstream_interface"] = upstream;
  result["upstream_status"] = upstreamStatus;
  result["upstream_up"] = upstreamStatus == "up";
  result["warnings"] = std::move(warnings);
  WriteOK(w, "获取路由器代理诊断成功", std::move(result));
}

}  // namespace ferrolane::api

// The operators' read-only views of the gateway: /status and /devices.
#include "api/router.h"
#include "api/sysinfo.h"

namespace ferrolane::api {

void GatewayAPI::HandleStatus(Writer& w, Request&) {
  const std::int64_t active = static_cast<std::int64_t>(dm->GetActiveDevices().size());

  std::shared_ptr<core::GatewayConfig> cfg;
  if (cm != nullptr) {
    auto [loaded, err] = cm->Load();
    if (!err) cfg = loaded;
  }

  std::string routerName = cfg ? cfg->GatewayName : "";
  if (routerName.empty()) routerName = Hostname();
  if (routerName.empty()) routerName = "OpenWrt-Unknown";

  const std::string routerMAC = RouterMAC(ListInterfaces(), cfg ? cfg->Network.LANInterface : "");
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - StartInstant());

  std::string text;
  ProcessCounters proc;
  if (ReadFile("/proc/self/status", text)) proc = ParseProcessStatus(text);
  std::string load;
  if (ReadFile("/proc/loadavg", text)) load = ParseLoadAvg(text);
  MemInfo mem;
  if (ReadFile("/proc/meminfo", text)) mem = ParseMemInfo(text);

  ordered_json r = ordered_json::object();
  r["active_device_count"] = active;
  r["arch"] = BuildArch();
  r["mem_alloc_bytes"] = proc.allocBytes;
  r["mem_sys_bytes"] = proc.sysBytes;
  r["router_ip"] = cfg ? cfg->Network.GatewayIP : "";
  r["router_mac"] = routerMAC;
  r["router_name"] = routerName;
  r["status"] = "running";
  r["sys_load_avg"] = load;
  r["sys_mem_free_bytes"] = mem.free;
  r["sys_mem_total_bytes"] = mem.total;
  r["task_count"] = proc.tasks;
  r["uptime"] = FormatUptime(uptime.count());
  r["version"] = kVersion;
  WriteOK(w, "网关运行正常", std::move(r));
}

void GatewayAPI::HandleDevices(Writer& w, Request&) {
  ordered_json list = ordered_json::array();
  for (const core::DevicePtr& live : dm->GetActiveDevices()) {
    // A copy taken under the registry's read lock: the supervision loop
    // changes the lease, the renewing flag and the last sighting meanwhile.
    const core::ActiveDevice d = dm->Snapshot(live);
    const core::ProxyConfig* lease = d.ProxyConfig.get();
    ordered_json item = ordered_json::object();
    if (d.Credential) item["agent_id"] = d.Credential->AgentID;
    if (lease) item["expire_at"] = lease->ExpireAt;
    item["last_seen_at"] = d.LastSeenAt;
    if (lease && lease->Location) item["location"] = core::ToJSON(*lease->Location);
    item["mac"] = d.MAC;
    if (lease) item["port"] = lease->Port;
    if (lease) item["proxy_id"] = lease->ProxyID;
    item["redsocks_port"] = d.RedsocksPort;
    item["renewing"] = d.Renewing;
    if (lease) item["server_ip"] = lease->ServerIP;
    list.push_back(std::move(item));
  }
  WriteOK(w, "获取设备列表成功", std::move(list));
}

}  // namespace ferrolane::api

// The operators' read-only views of the gateway: /status and /devices.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "api/server.h"
#include "api/sysinfo.h"

namespace ferrolane::api {
namespace {

// The configuration as /status reads it: parsed again only when the file's
// identity changes, or while its modification time is so recent that a
// second write within the timestamp's granularity could leave it unchanged.
class StatusConfig {
 public:
  std::shared_ptr<core::GatewayConfig> Get(core::ConfigManager& cm) {
    struct stat st {};
    const bool found = stat(cm.Path().c_str(), &st) == 0;
    const Identity id = found ? Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                         st.st_ctim.tv_sec, st.st_ctim.tv_nsec}
                              : Identity{};
    std::lock_guard lock(mu_);
    if (found && id_ == id && cfg_ && !Recent(st.st_mtim)) return cfg_;
    auto [loaded, err] = cm.Load();
    id_ = id;
    cfg_ = err ? nullptr : loaded;
    return cfg_;
  }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    time_t mtimeSec = 0;
    long mtimeNsec = 0;
    time_t ctimeSec = 0;
    long ctimeNsec = 0;
    bool operator==(const Identity&) const = default;
  };

  // Within 2 s of now, or in the future.
  static bool Recent(const timespec& mtime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t age = (static_cast<std::int64_t>(now.tv_sec) - mtime.tv_sec) * 1'000'000'000 +
                             (now.tv_nsec - mtime.tv_nsec);
    return age < 2'000'000'000;
  }

  std::mutex mu_;
  Identity id_;
  std::shared_ptr<core::GatewayConfig> cfg_;
};

// The host's and the process's readings move all the time, so each answer is
// a sample anyway; taking it at most once a second spares a busy /status an
// interface dump and three /proc reads per request.
class HostSample {
 public:
  struct Values {
    std::vector<core::HostInterface> interfaces;
    std::string hostname;
    ProcessCounters proc;
    std::string load;
    MemInfo mem;
  };

  // Nothing is read without a router; an unreadable text gives what its
  // parser makes of an empty one.
  std::shared_ptr<const Values> Get(core::SystemController* host, Clock::TimePoint now) {
    std::lock_guard lock(mu_);
    if (values_ && now - taken_ < kMaxAge) return values_;
    auto v = std::make_shared<Values>();
    if (host != nullptr) {
      v->interfaces = host->HostInterfaces();
      v->hostname = host->HostName();
      const core::HostFigureTexts texts = host->HostFigures();
      v->proc = ParseProcessStatus(texts.processStatus);
      v->load = ParseLoadAvg(texts.loadAvg);
      v->mem = ParseMemInfo(texts.memInfo);
    }
    values_ = std::move(v);
    taken_ = now;
    return values_;
  }

 private:
  static constexpr auto kMaxAge = std::chrono::seconds(1);
  std::mutex mu_;
  Clock::TimePoint taken_;
  std::shared_ptr<const Values> values_;
};

// The /devices answer as last written, reused while the registry has not
// changed since and its traffic figures are recent: building it is most of
// the endpoint's cost, and the instances are asked for their figures only
// here, at most once a second however often the list is read. The instances
// are asked outside the lock: a caller while figures are being gathered is
// given the answer before them, unless the registry has changed since, and
// then gathers its own.
class DevicesAnswer {
 public:
  std::shared_ptr<const std::string> Get(const Context& ctx, const core::DeviceManager& dm,
                                         core::SystemController* sys, Clock::TimePoint now) {
    {
      std::lock_guard lock(mu_);
      const bool current = body_ && generation_ == dm.Generation();
      const bool stale = sys != nullptr && now - taken_ >= kMaxAge;
      if (current && (!stale || gathering_ > 0)) return body_;
      ++gathering_;
    }
    std::uint64_t generation = 0;
    auto body = std::make_shared<const std::string>(Build(ctx, dm, sys, generation));
    std::lock_guard lock(mu_);
    --gathering_;
    // Generations only grow: an answer of an older registry never replaces
    // a newer one gathered meanwhile.
    if (!body_ || generation > generation_ || (generation == generation_ && now > taken_)) {
      body_ = body;
      generation_ = generation;
      taken_ = now;
    }
    return body;
  }

 private:
  static constexpr auto kMaxAge = std::chrono::seconds(1);

  static std::string Build(const Context& ctx, const core::DeviceManager& dm, core::SystemController* sys,
                           std::uint64_t& generation) {
    ordered_json list = ordered_json::array();
    // Copies taken under the registry's read lock: the supervision loop
    // changes the lease, the renewing flag and the last sighting meanwhile.
    for (const core::ActiveDevice& d : dm.SnapshotAll(generation)) {
      const core::ProxyConfig* lease = d.ProxyConfig.get();
      ordered_json item = ordered_json::object();
      if (d.Credential) item["agent_id"] = d.Credential->AgentID;
      if (lease) item["expire_at"] = lease->ExpireAt;
      item["last_seen_at"] = d.LastSeenAt;
      if (lease && lease->Location) item["location"] = core::ToJSON(*lease->Location);
      item["mac"] = d.MAC.str();
      if (lease) item["port"] = lease->Port;
      if (lease) item["proxy_id"] = lease->ProxyID;
      item["redsocks_port"] = d.RedsocksPort;
      item["renewing"] = d.Renewing;
      if (lease) item["server_ip"] = lease->ServerIP;
      // Only an instance that keeps figures (ours, not redsocks) and answers.
      if (lease && sys != nullptr) {
        if (auto [traffic, err] = sys->GetInstanceTraffic(ctx, lease->ProxyID); !err) {
          item["traffic"] = core::ToJSON(traffic);
        }
      }
      list.push_back(std::move(item));
    }
    Writer w;
    WriteOK(w, "获取设备列表成功", std::move(list));
    return std::move(w.body);
  }

  std::mutex mu_;
  std::uint64_t generation_ = 0;
  Clock::TimePoint taken_;
  std::shared_ptr<const std::string> body_;
  int gathering_ = 0;  // builds under way
};

}  // namespace

struct GatewayAPI::AnswerCaches {
  StatusConfig config;
  HostSample sample;
  DevicesAnswer devices;
};

std::shared_ptr<GatewayAPI::AnswerCaches> GatewayAPI::NewAnswerCaches() { return std::make_shared<AnswerCaches>(); }

void GatewayAPI::HandleStatus(Writer& w, Request&) {
  const std::int64_t active = static_cast<std::int64_t>(dm->GetActiveDevices().size());

  std::shared_ptr<core::GatewayConfig> cfg = cm != nullptr ? caches->config.Get(*cm) : nullptr;
  const std::shared_ptr<const HostSample::Values> host = caches->sample.Get(systm, clock->Now());

  std::string routerName = cfg ? cfg->GatewayName : "";
  if (routerName.empty()) routerName = host->hostname;
  if (routerName.empty()) routerName = "OpenWrt-Unknown";

  const std::string routerMAC = RouterMAC(host->interfaces, cfg ? cfg->Network.LANInterface : "");
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - startedAt);
  const ProcessCounters& proc = host->proc;
  const MemInfo& mem = host->mem;

  ordered_json r = ordered_json::object();
  r["active_device_count"] = active;
  r["arch"] = BuildArch();
  r["mem_alloc_bytes"] = proc.allocBytes;
  r["mem_sys_bytes"] = proc.sysBytes;
  r["router_ip"] = cfg ? cfg->Network.GatewayIP : "";
  r["router_mac"] = routerMAC;
  r["router_name"] = routerName;
  r["status"] = "running";
  r["sys_load_avg"] = host->load;
  r["sys_mem_free_bytes"] = mem.free;
  r["sys_mem_total_bytes"] = mem.total;
  r["task_count"] = proc.tasks;
  r["uptime"] = FormatUptime(uptime.count());
  r["version"] = kVersion;
  WriteOK(w, "网关运行正常", std::move(r));
}

void GatewayAPI::HandleDevices(Writer& w, Request& r) {
  w.status = 200;
  w.SetContent(caches->devices.Get(r.Ctx(), *dm, systm, clock->Now()), "application/json");
}

}  // namespace ferrolane::api

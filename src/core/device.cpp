#include "core/device.h"

#include <chrono>
#include <mutex>

#include "core/state_writer.h"
#include "pkg/console/console.h"

namespace ferrolane::core {
namespace {

// A record copy that shares nothing with the live one.
ActiveDevice CopyRecord(const ActiveDevice& d) {
  ActiveDevice c = d;
  if (d.Credential) c.Credential = std::make_shared<AgentCredential>(*d.Credential);
  if (d.ProxyConfig) c.ProxyConfig = std::make_shared<ProxyConfig>(*d.ProxyConfig);
  return c;
}

}  // namespace

DeviceManager::DeviceManager(AuthManager* auth, CentralClient* central, SystemController* systm)
    : Auth(auth), Central(central), Systm(systm) {}

DeviceManager::~DeviceManager() = default;  // the writer finishes what is pending

std::unique_ptr<DeviceManager> NewDeviceManager(AuthManager* auth, CentralClient* central,
                                                SystemController* systm) {
  return std::make_unique<DeviceManager>(auth, central, systm);
}

void DeviceManager::SetStateManager(StateManager* sm) {
  std::unique_ptr<StateWriter> old;
  {
    std::unique_lock lock(mu);
    old = std::move(writer);
    Sm = sm;
    if (sm != nullptr) writer = std::make_unique<StateWriter>(sm);
  }
  // The old writer drains into its own state manager outside the lock.
  old.reset();
}

Error DeviceManager::AddDevice(const std::string& mac, std::shared_ptr<AgentCredential> credential,
                               std::shared_ptr<ProxyConfig> lease, const SlotAllocation& alloc) {
  auto record = std::make_shared<ActiveDevice>();
  record->MAC = ToUpper(mac);
  record->Credential = std::move(credential);
  record->ProxyConfig = std::move(lease);
  record->LastSeenAt = NowUnix();
  record->Renewing = false;
  record->Slot = alloc.Slot;
  record->MarkID = alloc.MarkID;
  record->RedsocksPort = alloc.RedsocksPort;
  std::unique_lock lock(mu);
  devices[record->MAC] = record;
  asyncFlushLocked();
  return {};
}

DevicePtr DeviceManager::GetDevice(const std::string& mac) const {
  std::shared_lock lock(mu);
  auto it = devices.find(ToUpper(mac));
  return it == devices.end() ? nullptr : it->second;
}

DevicePtr DeviceManager::GetDeviceByAgentID(const std::string& agentID) const {
  std::shared_lock lock(mu);
  for (const auto& [mac, d] : devices) {
    if (d->Credential && d->Credential->AgentID == agentID) return d;
  }
  return nullptr;
}

std::vector<DevicePtr> DeviceManager::GetActiveDevices() const {
  std::shared_lock lock(mu);
  std::vector<DevicePtr> list;
  list.reserve(devices.size());
  for (const auto& [mac, d] : devices) list.push_back(d);
  return list;
}

Error DeviceManager::UpdateHeartbeat(const std::string& mac) {
  std::unique_lock lock(mu);
  auto it = devices.find(ToUpper(mac));
  if (it == devices.end()) return Error::New("device not found");
  it->second->LastSeenAt = NowUnix();
  asyncFlushLocked();
  return {};
}

Error DeviceManager::UnregisterDevice(const Context& ctx, const std::string& mac) {
  const std::string key = ToUpper(mac);
  DevicePtr record;
  std::shared_ptr<ProxyConfig> lease;
  {
    std::unique_lock lock(mu);
    auto it = devices.find(key);
    if (it == devices.end()) return Error::New("device not found");
    // The timed wait only bounds how late a cancelled ctx is noticed; a
    // cleared flag wakes the wait at once.
    while (it->second->Renewing && !ctx.Done()) {
      recoveryEnded.wait_for(lock, std::chrono::milliseconds(200));
      it = devices.find(key);
      if (it == devices.end()) return Error::New("device not found");
    }
    record = it->second;
    lease = record->ProxyConfig;
    devices.erase(it);
  }
  asyncFlush();
  if (Pool != nullptr) Pool->Release(record->Slot);
  Systm->ClearTraffic(ctx, mac);
  if (lease) {
    Systm->StopRedSocks(ctx, lease->ProxyID);
    Central->ReleaseProxy(ctx, record->Credential ? *record->Credential : AgentCredential{}, lease->ProxyID);
  }
  return {};
}

Error DeviceManager::RestoreState(const Context& ctx) {
  if (Sm == nullptr) return Error::New("state manager not configured");
  auto [loaded, err] = Sm->Load();
  if (err) return err;

  // Nothing else runs yet, so the router calls below may be made under the
  // lock.
  std::unique_lock lock(mu);
  std::vector<AgentCredential> statics;
  if (Auth != nullptr) statics = Auth->GetCredentials().first;
  for (auto& [key, d] : loaded) {
    const std::string mac = ToUpper(key);
    auto record = std::make_shared<ActiveDevice>(std::move(d));
    record->Renewing = false;
    record->MAC = mac;
    devices[mac] = record;

    if (Auth != nullptr && record->Credential) {
      const AgentCredential& c = *record->Credential;
      bool isStatic = false;
      for (const auto& s : statics) {
        if (s.APIKey == c.APIKey) {
          isStatic = true;
          break;
        }
      }
      if (!isStatic) Auth->AddDynamicCredential(c.APIKey, c.APISecret, c.AgentID, c.AgentName);
    }
    if (Pool != nullptr) Pool->MarkUsed(record->Slot);
    if (record->ProxyConfig) {
      // A device whose instance does not start stays unredirected; the proxy
      // sweep finds the instance dead and restarts it.
      if (Systm->StartRedSocks(ctx, *record->ProxyConfig, record->RedsocksPort).ok()) {
        Systm->ClearTraffic(ctx, mac);
        Systm->RedirectTraffic(ctx, mac, record->RedsocksPort);
      }
    }
  }
  return {};
}

void DeviceManager::SuspendAll(const Context& ctx) {
  if (Sm != nullptr) {
    DeviceMap snapshot;
    {
      std::shared_lock lock(mu);
      snapshot = snapshotLocked();
    }
    Sm->Persist(snapshot);
  }
  for (const ActiveDevice& d : SnapshotAll()) {
    if (d.ProxyConfig) Systm->StopRedSocks(ctx, d.ProxyConfig->ProxyID);
    Systm->ClearTraffic(ctx, d.MAC);
  }
}

namespace {

// Gives every selected device back on every way out of a restart.
class ReleaseOnExit {
 public:
  ReleaseOnExit(DeviceManager& dm, std::vector<DevicePtr> owned) : dm_(dm), owned_(std::move(owned)) {}
  ~ReleaseOnExit() {
    for (const auto& d : owned_) dm_.EndRecovery(d);
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  DeviceManager& dm_;
  std::vector<DevicePtr> owned_;
};

}  // namespace

std::int64_t DeviceManager::RestartAllRedSocks(const Context& ctx, const std::string& reason) {
  struct Selected {
    DevicePtr device;
    ProxyConfig lease;
  };
  const std::vector<DevicePtr> list = GetActiveDevices();
  std::vector<Selected> selected;
  {
    std::unique_lock lock(mu);
    for (const auto& d : list) {
      if (!d->ProxyConfig || d->ProxyConfig->ProxyID.empty() || d->Renewing) continue;
      d->Renewing = true;
      selected.push_back({d, *d->ProxyConfig});
    }
  }
  if (selected.empty()) return 0;
  std::vector<DevicePtr> owned;
  for (const auto& s : selected) owned.push_back(s.device);
  ReleaseOnExit release(*this, std::move(owned));

  console::Println("[RestartAllRedSocks] Restarting " + std::to_string(selected.size()) +
                   " redsocks instance(s), reason=" + reason);
  for (const auto& s : selected) Systm->StopRedSocks(ctx, s.lease.ProxyID);
  if (Error e = Systm->FlushConntrack(ctx, "all")) {
    console::Println("[RestartAllRedSocks] FlushConntrack(all) failed: " + e.String());
  }
  std::int64_t restarted = 0;
  for (const auto& s : selected) {
    const ActiveDevice& d = *s.device;
    if (Error e = Systm->StartRedSocks(ctx, s.lease, d.RedsocksPort)) {
      console::Println("[RestartAllRedSocks] StartRedSocks failed for MAC " + d.MAC + " proxy " +
                       s.lease.ProxyID + ": " + e.String() + ". Clearing traffic to avoid black hole.");
      Systm->ClearTraffic(ctx, d.MAC);
      continue;
    }
    Systm->ClearTraffic(ctx, d.MAC);
    if (Error e = Systm->RedirectTraffic(ctx, d.MAC, d.RedsocksPort)) {
      console::Println("[RestartAllRedSocks] RedirectTraffic failed for MAC " + d.MAC + " port " +
                       std::to_string(d.RedsocksPort) + ": " + e.String());
    }
    ++restarted;
  }
  return restarted;
}

void DeviceManager::asyncFlush() {
  std::shared_lock lock(mu);
  asyncFlushLocked();
}

void DeviceManager::asyncFlushLocked() {
  if (Sm == nullptr || !writer) return;
  // Numbered while the lock is held, so numbers follow the snapshots' order.
  const std::uint64_t seq = writer->Reserve();
  writer->Submit(seq, snapshotLocked());
}

DeviceMap DeviceManager::snapshotLocked() const {
  DeviceMap snapshot;
  for (const auto& [mac, d] : devices) snapshot.emplace(mac, CopyRecord(*d));
  return snapshot;
}

void DeviceManager::WaitFlushed() {
  StateWriter* w;
  {
    std::shared_lock lock(mu);
    w = writer.get();
  }
  if (w != nullptr) w->WaitFlushed();
}

ActiveDevice DeviceManager::Snapshot(const DevicePtr& device) const {
  std::shared_lock lock(mu);
  return CopyRecord(*device);
}

std::vector<ActiveDevice> DeviceManager::SnapshotAll() const {
  std::shared_lock lock(mu);
  std::vector<ActiveDevice> out;
  out.reserve(devices.size());
  for (const auto& [mac, d] : devices) out.push_back(CopyRecord(*d));
  return out;
}

void DeviceManager::WithReadLock(const std::function<void()>& fn) const {
  std::shared_lock lock(mu);
  fn();
}

void DeviceManager::WithWriteLock(const std::function<void()>& fn) {
  {
    std::unique_lock lock(mu);
    fn();
  }
  recoveryEnded.notify_all();  // fn may have cleared a Renewing flag
}

bool DeviceManager::TryBeginRecovery(const DevicePtr& device) {
  std::unique_lock lock(mu);
  if (device->Renewing) return false;
  device->Renewing = true;
  return true;
}

void DeviceManager::EndRecovery(const DevicePtr& device) {
  {
    std::unique_lock lock(mu);
    device->Renewing = false;
  }
  recoveryEnded.notify_all();
}

void DeviceManager::SetLease(const DevicePtr& device, std::shared_ptr<ProxyConfig> lease) {
  std::unique_lock lock(mu);
  device->ProxyConfig = std::move(lease);
}

void DeviceManager::SetExpireAt(const DevicePtr& device, std::int64_t expireAt) {
  std::unique_lock lock(mu);
  if (device->ProxyConfig) device->ProxyConfig->ExpireAt = expireAt;
}

void DeviceManager::SetLastSeen(const DevicePtr& device, std::int64_t lastSeenAt) {
  std::unique_lock lock(mu);
  device->LastSeenAt = lastSeenAt;
}

}  // namespace ferrolane::core

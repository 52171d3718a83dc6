#include "core/device.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/state_writer.h"

namespace ferrolane::core {
namespace {

// A record copy that shares nothing with the live one.
ActiveDevice CopyRecord(const ActiveDevice& d) {
  ActiveDevice c = d;
  // The struct copy alone would still point at the live credential and lease; cloning both lets
  // the copy be read after the lock is gone.
  if (d.Credential) c.Credential = std::make_shared<AgentCredential>(*d.Credential);
  if (d.ProxyConfig) c.ProxyConfig = std::make_shared<ProxyConfig>(*d.ProxyConfig);
  return c;
}

// Shared by all managers in the process, so a number drawn by one is not repeated by another.
std::atomic<std::uint64_t> generations{1};

}  // namespace

DeviceManager::DeviceManager(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), generation(generations.fetch_add(1)) {}

// Needs mu held exclusively. Numbers rise but may skip: if this manager draws 5 and another draws
// 6, the next change here gets 7.
void DeviceManager::changedLocked() { generation.store(generations.fetch_add(1), std::memory_order_release); }

DeviceManager::~DeviceManager() = default;  // the writer finishes what is pending

std::unique_ptr<DeviceManager> NewDeviceManager(std::shared_ptr<Clock> clock) {
  return std::make_unique<DeviceManager>(std::move(clock));
}

void DeviceManager::SetStateManager(StateManager* sm) {
  std::unique_ptr<StateWriter> old;
  {
    std::unique_lock lock(mu);
    old = std::move(writer);
    Sm = sm;
    if (sm != nullptr) writer = std::make_unique<StateWriter>(sm, clock_);
  }
  // The old writer drains into its own state manager outside the lock.
  old.reset();
}

Error DeviceManager::AddDevice(const MAC& mac, std::shared_ptr<AgentCredential> credential,
                               std::shared_ptr<ProxyConfig> lease, const SlotAllocation& alloc,
                               std::optional<std::int64_t> seenAt) {
  auto record = std::make_shared<ActiveDevice>();
  record->MAC = mac;
  record->Credential = std::move(credential);
  record->ProxyConfig = std::move(lease);
  record->LastSeenAt = seenAt ? *seenAt : clock_->UnixNow();
  record->Renewing = false;
  record->Slot = alloc.Slot;
  record->MarkID = alloc.MarkID;
  record->RedsocksPort = alloc.RedsocksPort;
  std::unique_lock lock(mu);
  devices[record->MAC] = record;
  changedLocked();
  asyncFlushLocked();
  return {};
}

DevicePtr DeviceManager::GetDevice(const MAC& mac) const {
  std::shared_lock lock(mu);
  auto it = devices.find(mac);
  return it == devices.end() ? nullptr : it->second;
}

// Compares the record itself, not just the MAC: after a removal and a new registration the old
// handle yields false. The handle must not be null.
bool DeviceManager::IsRegistered(const DevicePtr& device) const {
  std::shared_lock lock(mu);
  auto it = devices.find(device->MAC);
  return it != devices.end() && it->second == device;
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

Error DeviceManager::UpdateHeartbeat(const MAC& mac) {
  std::unique_lock lock(mu);
  auto it = devices.find(mac);
  if (it == devices.end()) return Error::New("device not found");
  it->second->LastSeenAt = clock_->UnixNow();
  changedLocked();
  asyncFlushLocked(/*refreshOnly=*/true);
  return {};
}

Result<DevicePtr> DeviceManager::Remove(const Context& ctx, const MAC& mac) {
  DevicePtr record;
  {
    std::unique_lock lock(mu);
    auto it = devices.find(mac);
    if (it == devices.end()) return {nullptr, Error::New("device not found")};
    // The timed wait only bounds how late a cancelled ctx is noticed; a
    // cleared flag wakes the wait at once.
    while (it->second->Renewing && !ctx.Done()) {
      recoveryEnded.wait_for(lock, std::chrono::milliseconds(200));
      it = devices.find(mac);
      if (it == devices.end()) return {nullptr, Error::New("device not found")};
    }
    // Given up while a recovery still owns the device: it stays.
    if (it->second->Renewing) return {nullptr, ctx.Err()};
    record = it->second;
    devices.erase(it);
    changedLocked();
  }
  asyncFlush();
  return {record, {}};
}

Result<std::vector<DevicePtr>> DeviceManager::LoadState() {
  if (Sm == nullptr) return {{}, Error::New("state manager not configured")};
  auto [loaded, err] = Sm->Load();
  if (err) return {{}, err};
  std::vector<DevicePtr> entered;
  std::unique_lock lock(mu);
  for (auto& [key, d] : loaded) {
    auto record = std::make_shared<ActiveDevice>(std::move(d));
    record->Renewing = false;
    record->MAC = MAC(key);
    devices[record->MAC] = record;
    entered.push_back(record);
  }
  changedLocked();
  return {std::move(entered), {}};
}

// Persists on the calling thread, past the writer's queue; mu is held only for the copy, so the
// write does not block the registry.
void DeviceManager::PersistNow() {
  if (Sm == nullptr) return;
  DeviceMap snapshot;
  {
    std::shared_lock lock(mu);
    snapshot = snapshotLocked();
  }
  Sm->Persist(snapshot);
}

// Claims under a single lock rather than through TryClaim, which would lock mu again. Devices
// without a lease, with an empty ProxyID or already claimed are skipped.
std::vector<DeviceClaim> DeviceManager::ClaimLeased() {
  std::vector<DeviceClaim> claimed;
  std::unique_lock lock(mu);
  for (const auto& [mac, d] : devices) {
    if (!d->ProxyConfig || d->ProxyConfig->ProxyID.empty() || d->Renewing) continue;
    d->Renewing = true;
    claimed.push_back(DeviceClaim(this, d));
  }
  if (!claimed.empty()) changedLocked();
  return claimed;
}

void DeviceManager::asyncFlush(bool refreshOnly) {
  std::shared_lock lock(mu);
  asyncFlushLocked(refreshOnly);
}

// Needs mu held, shared or exclusive; does nothing until a state manager is set.
void DeviceManager::asyncFlushLocked(bool refreshOnly) {
  if (Sm == nullptr || !writer) return;
  // Numbered while the lock is held, so numbers follow the snapshots' order.
  const std::uint64_t seq = writer->Reserve();
  writer->Submit(seq, snapshotLocked(), refreshOnly);
}

DeviceMap DeviceManager::snapshotLocked() const {
  DeviceMap snapshot;
  for (const auto& [mac, d] : devices) snapshot.emplace(mac.str(), CopyRecord(*d));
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
  std::uint64_t ignored = 0;
  return SnapshotAll(ignored);
}

std::vector<ActiveDevice> DeviceManager::SnapshotAll(std::uint64_t& generationOut) const {
  std::shared_lock lock(mu);
  // Read under the same lock as the records, so number and copies belong together; the mutex
  // already gives the ordering, hence relaxed.
  generationOut = generation.load(std::memory_order_relaxed);
  std::vector<ActiveDevice> out;
  out.reserve(devices.size());
  for (const auto& [mac, d] : devices) out.push_back(CopyRecord(*d));
  return out;
}

DeviceView DeviceManager::View(const DevicePtr& device) const {
  DeviceView v;
  std::shared_lock lock(mu);
  v.busy = device->Renewing;
  v.lastSeenAt = device->LastSeenAt;
  if (device->ProxyConfig) v.lease = *device->ProxyConfig;
  return v;
}

// Test and set happen under one exclusive lock, so of two concurrent callers one gets the claim
// and the other an empty one.
DeviceClaim DeviceManager::TryClaim(const DevicePtr& device) {
  std::unique_lock lock(mu);
  if (device->Renewing) return {};
  device->Renewing = true;
  changedLocked();
  return DeviceClaim(this, device);
}

void DeviceManager::endClaim(const DevicePtr& device, bool changed) {
  {
    std::unique_lock lock(mu);
    device->Renewing = false;
    changedLocked();
    // Under the same lock: an unregistration the claim held back removes
    // the record only after this snapshot is numbered.
    if (changed) asyncFlushLocked();
  }
  // Waiters in Remove may be waiting for different devices, so waking just one could pick the
  // wrong one.
  recoveryEnded.notify_all();
}

// Submits no snapshot; endClaim does that once when the claim is released, however many leases
// were set.
void DeviceManager::setLease(const DevicePtr& device, std::shared_ptr<ProxyConfig> lease) {
  std::unique_lock lock(mu);
  device->ProxyConfig = std::move(lease);
  changedLocked();
}

// Changes memory only; the value reaches the state file with the next snapshot.
void DeviceManager::SetLastSeen(const DevicePtr& device, std::int64_t lastSeenAt) {
  std::unique_lock lock(mu);
  device->LastSeenAt = lastSeenAt;
  changedLocked();
}

DeviceClaim::DeviceClaim(DeviceClaim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      device_(std::move(other.device_)),
      changed_(std::exchange(other.changed_, false)) {}

DeviceClaim& DeviceClaim::operator=(DeviceClaim&& other) noexcept {
  if (this != &other) {
    // Ends the claim held so far; overwriting it would leave its device marked Renewing with
    // nobody to clear it.
    Release();
    registry_ = std::exchange(other.registry_, nullptr);
    device_ = std::move(other.device_);
    changed_ = std::exchange(other.changed_, false);
  }
  return *this;
}

// Empty both for a claim that holds nothing and for a device without a lease.
std::optional<ProxyConfig> DeviceClaim::Lease() const {
  std::optional<ProxyConfig> out;
  if (registry_ == nullptr) return out;
  std::shared_lock lock(registry_->mu);
  if (device_->ProxyConfig) out = *device_->ProxyConfig;
  return out;
}

void DeviceClaim::SetLease(std::shared_ptr<ProxyConfig> lease) {
  if (registry_ == nullptr) return;
  registry_->setLease(device_, std::move(lease));
  changed_ = true;
}

bool DeviceClaim::StillRegistered() const {
  return registry_ != nullptr && registry_->IsRegistered(device_);
}

// Clearing registry_ first makes a second call do nothing. The claim keeps a plain pointer to its
// manager, which must outlive it.
void DeviceClaim::Release() {
  if (registry_ == nullptr) return;
  std::exchange(registry_, nullptr)->endClaim(device_, std::exchange(changed_, false));
}

}  // namespace ferrolane::core

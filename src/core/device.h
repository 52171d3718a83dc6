// The registry of active devices, keyed by upper-case MAC, with the claims
// that let one road own a device at a time. It makes no router or
// control-centre call; the lifecycle does that around it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/state_manager.h"
#include "core/types.h"
#include "pkg/clock/clock.h"

namespace ferrolane::core {

using DevicePtr = std::shared_ptr<ActiveDevice>;

class StateWriter;  // the background writer of the temporary state file
class DeviceManager;

// A live record's changing fields, copied at one moment.
struct DeviceView {
  std::optional<ProxyConfig> lease;
  bool busy = false;  // a road holds the device
  std::int64_t lastSeenAt = 0;
};

// One road's hold on one device: while it is held no other road takes the
// device, and an unregistration waits for it to end. Only the holder
// changes the device's lease; ending the claim gives the device back and,
// when the lease changed, schedules a state write. An empty claim holds
// nothing (the device was busy).
class DeviceClaim {
 public:
  DeviceClaim() = default;
  DeviceClaim(DeviceClaim&& other) noexcept;
  DeviceClaim& operator=(DeviceClaim&& other) noexcept;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  ~DeviceClaim() { Release(); }

  explicit operator bool() const { return registry_ != nullptr; }
  const DevicePtr& device() const { return device_; }
  // The lease as it is now.
  std::optional<ProxyConfig> Lease() const;
  void SetLease(std::shared_ptr<ProxyConfig> lease);
  // True while the claimed record is still the registry's record for its MAC.
  bool StillRegistered() const;
  // Ends the claim before the holder goes out of scope.
  void Release();

 private:
  friend class DeviceManager;
  DeviceClaim(DeviceManager* registry, DevicePtr device) : registry_(registry), device_(std::move(device)) {}

  DeviceManager* registry_ = nullptr;
  DevicePtr device_;
  bool changed_ = false;
};

class DeviceManager {
 public:
  // clock: last-seen times, and the state writer's delays.
  explicit DeviceManager(std::shared_ptr<Clock> clock);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  void SetStateManager(StateManager* sm);

  // seenAt: the record's first last-seen time; now when absent.
  Error AddDevice(const MAC& mac, std::shared_ptr<AgentCredential> credential,
                  std::shared_ptr<ProxyConfig> lease, const SlotAllocation& alloc,
                  std::optional<std::int64_t> seenAt = std::nullopt);
  DevicePtr GetDevice(const MAC& mac) const;
  // True while the record is the registry's record for its MAC.
  bool IsRegistered(const DevicePtr& device) const;
  DevicePtr GetDeviceByAgentID(const std::string& agentID) const;
  std::vector<DevicePtr> GetActiveDevices() const;
  Error UpdateHeartbeat(const MAC& mac);
  // Takes the record out and schedules a state write; "device not found"
  // when there is none. While a recovery owns the device (Renewing), waits
  // for it to end (or for ctx to end), so that whatever lease and instance
  // the recovery leaves behind is what the caller tears down.
  Result<DevicePtr> Remove(const Context& ctx, const MAC& mac);
  // Enters the records of the state file, not flagged Renewing, and returns
  // them in MAC order; "state manager not configured" without a state file.
  Result<std::vector<DevicePtr>> LoadState();
  // Writes the current records to the file that survives a reboot.
  void PersistNow();
  // Claims the device if no other road holds it; an empty claim otherwise.
  DeviceClaim TryClaim(const DevicePtr& device);
  // Claims every free device that holds a lease.
  std::vector<DeviceClaim> ClaimLeased();

  // Schedules a write of the temporary state file with a fresh snapshot.
  // Takes the read lock for the snapshot; use asyncFlushLocked when the
  // registry lock is already held. refreshOnly: only last-seen times
  // changed, and the write may wait for the next one.
  void asyncFlush(bool refreshOnly = false);

  // Waits until every snapshot taken so far is on disk (tests, shutdown).
  void WaitFlushed();

  // --- Reading and changing live records from outside the registry ---
  // A copy of a record taken under the read lock (the lease and credential
  // are copied too), so its changing fields can be read freely.
  ActiveDevice Snapshot(const DevicePtr& device) const;
  std::vector<ActiveDevice> SnapshotAll() const;
  // A number that changes with every change to the registry or to a record
  // in it, and is never reused by another registry of the process: what was
  // built from a snapshot taken at one value still holds while it is equal.
  std::uint64_t Generation() const { return generation.load(std::memory_order_acquire); }
  std::vector<ActiveDevice> SnapshotAll(std::uint64_t& generationOut) const;
  // The record's changing fields without copying the whole record.
  DeviceView View(const DevicePtr& device) const;
  void SetLastSeen(const DevicePtr& device, std::int64_t lastSeenAt);

 private:
  friend class DeviceClaim;
  // The claim's side: the Renewing flag, and the lease its holder changes.
  void endClaim(const DevicePtr& device, bool changed);
  void setLease(const DevicePtr& device, std::shared_ptr<ProxyConfig> lease);

  DeviceMap snapshotLocked() const;
  void asyncFlushLocked(bool refreshOnly = false);
  void changedLocked();

  const std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu;
  std::atomic<std::uint64_t> generation;
  std::condition_variable_any recoveryEnded;  // with mu: a Renewing flag was cleared
  std::map<MAC, DevicePtr> devices;
  StateManager* Sm = nullptr;
  std::unique_ptr<StateWriter> writer;
};

std::unique_ptr<DeviceManager> NewDeviceManager(std::shared_ptr<Clock> clock);

}  // namespace ferrolane::core

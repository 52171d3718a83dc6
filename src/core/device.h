// The registry of active devices, keyed by upper-case MAC, and the composite
// operations over it (unregistration, restore, suspension, restart of every
// local instance, lease renewal).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/auth_manager.h"
#include "core/resource_pool.h"
#include "core/state_manager.h"
#include "core/types.h"
#include "pkg/keylock/keylock.h"

namespace ferrolane::core {

using DevicePtr = std::shared_ptr<ActiveDevice>;

class StateWriter;  // the background writer of the temporary state file

class DeviceManager {
 public:
  DeviceManager(AuthManager* auth, CentralClient* central, SystemController* systm);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Components, shared by reference; none is owned.
  AuthManager* Auth = nullptr;
  CentralClient* Central = nullptr;
  SystemController* Systm = nullptr;
  ResourcePool* Pool = nullptr;

  void SetStateManager(StateManager* sm);

  Error AddDevice(const std::string& mac, std::shared_ptr<AgentCredential> credential,
                  std::shared_ptr<ProxyConfig> lease, const SlotAllocation& alloc);
  DevicePtr GetDevice(const std::string& mac) const;
  DevicePtr GetDeviceByAgentID(const std::string& agentID) const;
  std::vector<DevicePtr> GetActiveDevices() const;
  Error UpdateHeartbeat(const std::string& mac);
  // While a recovery owns the device (Renewing), waits for it to end (or for
  // ctx to end), so that whatever lease and instance the recovery leaves
  // behind is what gets torn down.
  Error UnregisterDevice(const Context& ctx, const std::string& mac);
  Error RestoreState(const Context& ctx);
  void SuspendAll(const Context& ctx);
  std::int64_t RestartAllRedSocks(const Context& ctx, const std::string& reason);
  void renewProxyFromSweep(const DevicePtr& device);

  // Schedules a write of the temporary state file with a fresh snapshot.
  // Takes the read lock for the snapshot; use asyncFlushLocked when the
  // registry lock is already held.
  void asyncFlush();

  // Waits until every snapshot taken so far is on disk (tests, shutdown).
  void WaitFlushed();

  // --- Reading and changing live records from outside the registry ---
  // A copy of a record taken under the read lock (the lease and credential
  // are copied too), so its changing fields can be read freely.
  ActiveDevice Snapshot(const DevicePtr& device) const;
  std::vector<ActiveDevice> SnapshotAll() const;
  // Runs fn under the read or the write lock of the registry. fn must not
  // call back into the registry or make router or control-centre calls.
  void WithReadLock(const std::function<void()>& fn) const;
  void WithWriteLock(const std::function<void()>& fn);
  // The Renewing protocol: take the device if it is free (true), give it back.
  bool TryBeginRecovery(const DevicePtr& device);
  void EndRecovery(const DevicePtr& device);
  // Changes of a live record's lease, under the write lock. None of them
  // schedules a state write; call asyncFlush afterwards.
  void SetLease(const DevicePtr& device, std::shared_ptr<ProxyConfig> lease);
  void SetExpireAt(const DevicePtr& device, std::int64_t expireAt);
  void SetLastSeen(const DevicePtr& device, std::int64_t lastSeenAt);

  // Serialisation of the registration paths (HTTP registration and
  // auto-provisioning): hold the agent's lock, then the MAC's, from the
  // first check of the registry until the device is entered or undone.
  KeyedLocks AgentLocks;
  KeyedLocks MACLocks;

 private:
  DeviceMap snapshotLocked() const;
  void asyncFlushLocked();

  mutable std::shared_mutex mu;
  std::condition_variable_any recoveryEnded;  // with mu: a Renewing flag was cleared
  std::map<std::string, DevicePtr> devices;
  StateManager* Sm = nullptr;
  std::unique_ptr<StateWriter> writer;
};

std::unique_ptr<DeviceManager> NewDeviceManager(AuthManager* auth, CentralClient* central,
                                                SystemController* systm);

}  // namespace ferrolane::core

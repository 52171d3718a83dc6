// A device's life in one place: every road that takes or gives back a
// lease, a slot, a local instance or a redirect. Registration,
// unregistration, restore after a reboot, suspension at shutdown, restart of
// every instance, lease renewal, and the four repairs of the proxy sweep
// (taking a device off a failed endpoint, reporting the fault, restarting a
// dead local instance, rescuing a device left without a lease). Each road
// lives in a file of its own, its undo beside it; the supervision loop only
// decides when a road runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth_manager.h"
#include "core/device.h"
#include "core/loop_timers.h"
#include "core/resource_pool.h"
#include "core/types.h"
#include "pkg/keylock/keylock.h"

namespace ferrolane::core {

// Who asks for a device, and when the credential authority learns its
// credential.
struct Applicant {
  AgentCredential credential;
  MAC mac;
  std::string province;
  std::string city;
  // An agent's registration frees the agent's other device and answers a
  // repeated registration with the lease in place; otherwise a registered
  // MAC is left alone.
  bool takeOver = false;
  enum class Admit {
    kNever,      // the authority knows the credential already
    kOnLease,    // vouched for by the control centre: kept even when a later step fails
    kOnSuccess,  // made up by the gateway: only once every router step succeeded
  } admit = Admit::kNever;
};

// The step of a registration that failed.
enum class ProvisionStep { kNone, kConflict, kLease, kSlot, kInstance, kRedirect, kRegistry };

struct Registration {
  ProvisionStep failed = ProvisionStep::kNone;
  // Why the step failed; empty when the control centre granted no proxy
  // without saying why.
  Error cause;
  // The MAC was registered already and stays as it is.
  bool existing = false;
  std::string agentID;
  ProxyConfig lease;  // not set for an existing record left alone

  bool ok() const { return failed == ProvisionStep::kNone; }
};

class Lifecycle {
 public:
  // Writes one whole line of the daemon's bracket-tagged output.
  using Printer = std::function<void(std::string_view)>;

  // pool may be absent: every device then gets the fixed slot 0, port 12301,
  // mark 1, which is never released. auth may be absent. The clock gives
  // registrations their first last-seen time.
  Lifecycle(DeviceManager& registry, AuthManager* auth, ResourcePool* pool, SystemController& router,
            CentralClient& centre, std::shared_ptr<Clock> clock, Printer print);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Lease, slot, instance, redirect, registry; whatever a failing step
  // finds held is given back in reverse order.
  Registration Register(const Context& ctx, const Applicant& applicant);
  // Takes the device out of the registry, then clears its redirect, stops
  // its instance, frees its slot and releases its lease. Holds the MAC's
  // lock, as registration does.
  Error Unregister(const Context& ctx, const MAC& mac);
  // An agent's unregistration: as Unregister, but a device of another agent
  // stays and refused is set (a record read back without its credential
  // belongs to nobody). The check and the removal hold the same lock.
  Error UnregisterFor(const Context& ctx, const MAC& mac, const std::string& agentID, bool& refused);
  // Enters the saved devices and starts and redirects each that has a lease.
  // Run before anything else reaches the registry.
  Error Restore(const Context& ctx);
  // Waits (within ctx) for give-backs still in flight, saves the registry
  // for the next start, then stops every instance and clears every
  // redirect, side by side, keeping leases and records.
  void SuspendAll(const Context& ctx);
  // Restarts the instance of every device that holds a lease and is not
  // being repaired; the number restarted.
  std::int64_t RestartAll(const Context& ctx, const std::string& reason);
  // Extends the device's lease, or replaces it when the control centre
  // refuses; skipped while another repair owns the device. Once ctx ends
  // nothing more is asked of the centre.
  void Renew(const Context& ctx, const DevicePtr& device);

  // --- The proxy sweep's repairs. ctx is the repair context: it ends when
  // the loop stops, and whatever a repair then holds is kept in the record
  // (saved, started again at the next start) or given back, never lost. ---

  // Takes the device off its failed endpoint: stops its instance, clears
  // its redirect and gives its lease back (the tested device's lease was
  // settled by the fault report). True when the device should be rescued.
  bool MigrateDevice(const Context& ctx, const DevicePtr& device, bool isTested);
  // Reports the failed tunnel test of the device's endpoint and moves the
  // device onto the replacement the centre grants.
  void RecoverProxy(const Context& ctx, const DevicePtr& device, const Error& testErr);
  // Restarts the device's dead local instance on its lease.
  void RestartLocalRedSocks(const Context& ctx, const DevicePtr& device);
  // Leases a proxy for a registered device that has none.
  void RescueStrandedDevice(const Context& ctx, const DevicePtr& device);

  bool HasPool() const { return pool_ != nullptr; }

  // The registration paths take the agent's lock, then the MAC's, from the
  // first look at the registry until the device is entered or undone, so
  // that no two of them both keep a lease, a slot and an instance.
  KeyedLocks AgentLocks;
  KeyedLocks MACLocks;

 private:
  // Once the registry no longer names what a road took, or a road is being
  // undone, all of it must be given back: a caller that gives up (a client
  // that hangs up, a shutdown cancelling requests or repairs in progress)
  // would otherwise leave a lease and an instance that nothing names any
  // more. A give-back runs under a context of its own, and SuspendAll waits
  // for those in flight. Counted from the start of a road that may have to
  // give something back.
  class GiveBack {
   public:
    explicit GiveBack(Lifecycle& l);
    ~GiveBack();
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;
    // The context to give back under; its time runs from the first call.
    const Context& ctx();

   private:
    Lifecycle& l_;
    std::optional<std::pair<Context, CancelFunc>> c_;
  };

  // The steps once the registry has no record left for the MAC.
  Registration enrol(const Context& ctx, const Applicant& applicant);
  // An agent's claim on the MAC against what the registry holds; a
  // registration to answer (existing, or a conflict) or none to go on.
  std::optional<Registration> takeOver(const Context& ctx, const Applicant& applicant);
  void admit(const AgentCredential& cred);
  // Unregister with the MAC's lock held by the caller.
  Error unregisterLocked(const Context& ctx, const MAC& mac);
  // The one way a road hands a lease back to the control centre.
  void release(GiveBack& back, const AgentCredential& cred, const std::string& proxyID);
  void print(std::string_view line) const { print_(line); }

  DeviceManager& registry_;
  AuthManager* auth_;
  ResourcePool* pool_;
  SystemController& router_;
  CentralClient& centre_;
  std::shared_ptr<Clock> clock_;
  Printer print_;

  std::mutex giveBackMu_;
  std::condition_variable giveBackDone_;
  int giveBacks_ = 0;
};

// The fault type reported for a failed tunnel test.
std::string FaultTypeFor(const Error& testErr);

// A record read back from an old state file may lack its credential; the
// control centre then sees an empty one and refuses it.
const AgentCredential& CredentialOf(const ActiveDevice& device);

}  // namespace ferrolane::core

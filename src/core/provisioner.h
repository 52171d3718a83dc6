// The one place where a device is provisioned and unprovisioned: every road
// that takes or gives back a lease, a slot, a local instance and a redirect
// (registration, auto-provisioning, unregistration, restore after a reboot,
// suspension at shutdown, restart of every instance, lease renewal).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/auth_manager.h"
#include "core/device.h"
#include "core/resource_pool.h"
#include "core/types.h"
#include "pkg/keylock/keylock.h"

namespace ferrolane::core {

// Who asks for a device, and when the credential authority learns its
// credential.
struct Applicant {
  AgentCredential credential;
  std::string mac;  // upper case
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

class Provisioner {
 public:
  // pool may be absent: every device then gets the fixed slot 0, port 12301,
  // mark 1, which is never released. auth may be absent.
  Provisioner(DeviceManager& registry, AuthManager* auth, CentralClient& central, SystemController& systm,
              ResourcePool* pool);

  // Lease, slot, instance, redirect, registry; whatever a failing step
  // finds held is given back in reverse order.
  Registration Register(const Context& ctx, const Applicant& applicant);
  // Takes the device out of the registry, then frees its slot, clears its
  // redirect, stops its instance and releases its lease.
  Error Unregister(const Context& ctx, const std::string& mac);
  // Enters the saved devices and starts and redirects each that has a lease.
  // Run before anything else reaches the registry.
  Error Restore(const Context& ctx);
  // Waits (within ctx) for unregistrations and undos still giving back what
  // a device held, saves the registry for the next start, then stops every
  // instance and clears every redirect, keeping leases and records.
  void SuspendAll(const Context& ctx);
  // Restarts the instance of every device that holds a lease and is not
  // being repaired; the number restarted.
  std::int64_t RestartAll(const Context& ctx, const std::string& reason);
  // Extends the device's lease, or replaces it when the control centre
  // refuses; skipped while another repair owns the device. Once ctx ends
  // nothing more is asked of the centre.
  void Renew(const Context& ctx, const DevicePtr& device);

  bool HasPool() const { return pool_ != nullptr; }

  // The registration paths take the agent's lock, then the MAC's, from the
  // first look at the registry until the device is entered or undone, so
  // that no two of them both keep a lease, a slot and an instance.
  KeyedLocks AgentLocks;
  KeyedLocks MACLocks;

 private:
  // Once the registry no longer names a device, or a registration is being
  // undone, what it held must all be given back: a caller that gives up (a
  // client that hangs up, a shutdown cancelling requests in progress) would
  // otherwise leave a lease and an instance that nothing names any more.
  // A give-back runs under a context of its own, and SuspendAll waits for
  // those in flight: from the start of a registration, which may have to be
  // undone once its caller is cancelled, or of an unregistration.
  class GiveBack {
   public:
    explicit GiveBack(Provisioner& p);
    ~GiveBack();
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;
    // The context to give back under; its time runs from the first call.
    const Context& ctx();

   private:
    Provisioner& p_;
    std::optional<std::pair<Context, CancelFunc>> c_;
  };

  // The steps once the registry has no record left for the MAC.
  Registration enrol(const Context& ctx, const Applicant& applicant);
  // An agent's claim on the MAC against what the registry holds; a
  // registration to answer (existing, or a conflict) or none to go on.
  std::optional<Registration> takeOver(const Context& ctx, const Applicant& applicant);
  void admit(const AgentCredential& cred);

  DeviceManager& registry_;
  AuthManager* auth_;
  CentralClient& central_;
  SystemController& systm_;
  ResourcePool* pool_;

  std::mutex giveBackMu_;
  std::condition_variable giveBackDone_;
  int giveBacks_ = 0;
};

}  // namespace ferrolane::core

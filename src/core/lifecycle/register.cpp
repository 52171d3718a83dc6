// Registration: lease, slot, instance, redirect, registry, each step's undo
// beside it; a failing step gives back what the earlier ones took.
#include <functional>
#include <utility>
#include <vector>

#include "core/lifecycle/lifecycle.h"

namespace ferrolane::core {
namespace {

// The slot of a registry without a pool.
constexpr SlotAllocation kFixedSlot{0, 12301, 1};

// What a registration holds so far, given back in reverse order unless the
// device was entered.
class Rollback {
 public:
  Rollback() = default;
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  ~Rollback() {
    if (committed_) return;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { undo_.push_back(std::move(fn)); }
  void Commit() { committed_ = true; }

 private:
  std::vector<std::function<void()>> undo_;
  bool committed_ = false;
};

Registration Failed(ProvisionStep step, Error cause) {
  Registration r;
  r.failed = step;
  r.cause = std::move(cause);
  return r;
}

}  // namespace

Registration Lifecycle::Register(const Context& ctx, const Applicant& applicant) {
  KeyedLocks::Guard agentLock;
  if (!applicant.credential.AgentID.empty()) agentLock = AgentLocks.Lock(applicant.credential.AgentID);
  // One device per agent: the agent's other device goes first, under its
  // own MAC's lock, so that no registration holds two MAC locks at once.
  if (applicant.takeOver) {
    if (DevicePtr previous = registry_.GetDeviceByAgentID(applicant.credential.AgentID)) {
      if (previous->MAC != applicant.mac) (void)Unregister(ctx, previous->MAC);
    }
  }
  KeyedLocks::Guard macLock = MACLocks.Lock(applicant.mac.str());

  if (applicant.takeOver) {
    if (auto answered = takeOver(ctx, applicant)) return *answered;
  } else if (registry_.GetDevice(applicant.mac)) {
    Registration r;
    r.existing = true;
    return r;
  }
  return enrol(ctx, applicant);
}

std::optional<Registration> Lifecycle::takeOver(const Context& ctx, const Applicant& applicant) {
  const std::string& agentID = applicant.credential.AgentID;
  DevicePtr existing = registry_.GetDevice(applicant.mac);
  if (!existing) return std::nullopt;
  const ActiveDevice snap = registry_.Snapshot(existing);
  // A record read back without its credential belongs to nobody and is
  // replaced like a stale registration.
  if (snap.Credential && snap.Credential->AgentID != agentID) {
    return Failed(ProvisionStep::kConflict,
                  Error::New("device already registered to another agent (" + snap.Credential->AgentID + ")"));
  }
  if (snap.Credential && snap.ProxyConfig && router_.CheckRedSocksAlive(ctx, snap.ProxyConfig->ProxyID).ok()) {
    Registration r;
    r.existing = true;
    r.agentID = snap.Credential->AgentID;
    r.lease = *snap.ProxyConfig;
    return r;
  }
  (void)unregisterLocked(ctx, applicant.mac);
  return std::nullopt;
}

Registration Lifecycle::enrol(const Context& ctx, const Applicant& applicant) {
  const AgentCredential& cred = applicant.credential;
  const std::string& mac = applicant.mac.str();
  // Declared before the rollback, whose steps read them when they run. The
  // give-back counts from here: a shutdown that cancels this registration
  // waits for its undo.
  std::shared_ptr<ProxyConfig> lease;
  GiveBack back(*this);
  Rollback undo;
  if (Error e = ctx.Err()) return Failed(ProvisionStep::kLease, e);

  {
    auto granted = centre_.AcquireProxy(ctx, cred, mac, applicant.province, applicant.city);
    if (granted.err || !granted.value) return Failed(ProvisionStep::kLease, granted.err);
    lease = std::move(granted.value);
  }
  undo.Add([&] { release(back, cred, lease->ProxyID); });
  if (applicant.admit == Applicant::Admit::kOnLease) admit(cred);

  SlotAllocation slot = kFixedSlot;
  if (pool_ != nullptr) {
    auto taken = pool_->Allocate();
    if (taken.err) return Failed(ProvisionStep::kSlot, taken.err);
    slot = taken.value;
    undo.Add([this, n = slot.Slot] { pool_->Release(n); });
  }

  // A start or redirect that failed may still have done its work (a script
  // killed after it launched the instance or added the rule), so its undo
  // is due either way; stopping and clearing what is not there is harmless.
  undo.Add([&] { (void)router_.StopRedSocks(back.ctx(), lease->ProxyID); });
  if (Error err = router_.StartRedSocks(ctx, *lease, slot.RedsocksPort)) {
    return Failed(ProvisionStep::kInstance, err);
  }

  undo.Add([&] { (void)router_.ClearTraffic(back.ctx(), mac); });
  if (Error err = router_.RedirectTraffic(ctx, mac, slot.RedsocksPort)) {
    return Failed(ProvisionStep::kRedirect, err);
  }

  if (applicant.admit == Applicant::Admit::kOnSuccess) admit(cred);
  if (Error err = registry_.AddDevice(applicant.mac, std::make_shared<AgentCredential>(cred), lease, slot, clock_->UnixNow())) {
    return Failed(ProvisionStep::kRegistry, err);
  }
  undo.Commit();
  Registration r;
  r.agentID = cred.AgentID;
  r.lease = *lease;
  return r;
}

}  // namespace ferrolane::core

#include "core/provisioner.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/console/console.h"

namespace ferrolane::core {
namespace {

// The slot of a registry without a pool.
constexpr SlotAllocation kFixedSlot{0, 12301, 1};

// A give-back's own limit: enough for the router scripts and one control
// centre call, whose client stops at 10 s anyway.
constexpr auto kGiveBackLimit = std::chrono::seconds(20);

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

// Gives a device back on every way out of a repair.
class EndRecoveryOnExit {
 public:
  EndRecoveryOnExit(DeviceManager& registry, std::vector<DevicePtr> owned)
      : registry_(registry), owned_(std::move(owned)) {}
  ~EndRecoveryOnExit() {
    for (const auto& d : owned_) registry_.EndRecovery(d);
  }
  EndRecoveryOnExit(const EndRecoveryOnExit&) = delete;
  EndRecoveryOnExit& operator=(const EndRecoveryOnExit&) = delete;

 private:
  DeviceManager& registry_;
  std::vector<DevicePtr> owned_;
};

void SayRenew(const std::string& text) { console::Println("[renewProxyFromSweep] " + text); }
void SayRestart(const std::string& text) { console::Println("[RestartAllRedSocks] " + text); }

}  // namespace

Provisioner::Provisioner(DeviceManager& registry, AuthManager* auth, CentralClient& central,
                         SystemController& systm, ResourcePool* pool)
    : registry_(registry), auth_(auth), central_(central), systm_(systm), pool_(pool) {}

Registration Provisioner::Register(const Context& ctx, const Applicant& applicant) {
  KeyedLocks::Guard agentLock;
  if (!applicant.credential.AgentID.empty()) agentLock = AgentLocks.Lock(applicant.credential.AgentID);
  KeyedLocks::Guard macLock = MACLocks.Lock(applicant.mac);

  if (applicant.takeOver) {
    if (auto answered = takeOver(ctx, applicant)) return *answered;
  } else if (registry_.GetDevice(applicant.mac)) {
    Registration r;
    r.existing = true;
    return r;
  }
  return enrol(ctx, applicant);
}

std::optional<Registration> Provisioner::takeOver(const Context& ctx, const Applicant& applicant) {
  const std::string& agentID = applicant.credential.AgentID;
  // One device per agent.
  if (DevicePtr previous = registry_.GetDeviceByAgentID(agentID)) {
    if (previous->MAC != applicant.mac) (void)Unregister(ctx, previous->MAC);
  }
  DevicePtr existing = registry_.GetDevice(applicant.mac);
  if (!existing) return std::nullopt;
  const ActiveDevice snap = registry_.Snapshot(existing);
  // A record read back without its credential belongs to nobody and is
  // replaced like a stale registration.
  if (snap.Credential && snap.Credential->AgentID != agentID) {
    return Failed(ProvisionStep::kConflict,
                  Error::New("device already registered to another agent (" + snap.Credential->AgentID + ")"));
  }
  if (snap.Credential && snap.ProxyConfig && systm_.CheckRedSocksAlive(ctx, snap.ProxyConfig->ProxyID).ok()) {
    Registration r;
    r.existing = true;
    r.agentID = snap.Credential->AgentID;
    r.lease = *snap.ProxyConfig;
    return r;
  }
  (void)Unregister(ctx, applicant.mac);
  return std::nullopt;
}

Registration Provisioner::enrol(const Context& ctx, const Applicant& applicant) {
  const AgentCredential& cred = applicant.credential;
  const std::string& mac = applicant.mac;
  // Declared before the rollback, whose steps read them when they run. The
  // give-back counts from here: a shutdown that cancels this registration
  // waits for its undo.
  std::shared_ptr<ProxyConfig> lease;
  GiveBack giveBack(*this);
  auto back = [&]() -> const Context& { return giveBack.ctx(); };
  Rollback undo;
  if (Error e = ctx.Err()) return Failed(ProvisionStep::kLease, e);

  {
    auto granted = central_.AcquireProxy(ctx, cred, mac, applicant.province, applicant.city);
    if (granted.err || !granted.value) return Failed(ProvisionStep::kLease, granted.err);
    lease = std::move(granted.value);
  }
  undo.Add([&] { (void)central_.ReleaseProxy(back(), cred, lease->ProxyID); });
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
  undo.Add([&] { (void)systm_.StopRedSocks(back(), lease->ProxyID); });
  if (Error err = systm_.StartRedSocks(ctx, *lease, slot.RedsocksPort)) {
    return Failed(ProvisionStep::kInstance, err);
  }

  undo.Add([&] { (void)systm_.ClearTraffic(back(), mac); });
  if (Error err = systm_.RedirectTraffic(ctx, mac, slot.RedsocksPort)) {
    return Failed(ProvisionStep::kRedirect, err);
  }

  if (applicant.admit == Applicant::Admit::kOnSuccess) admit(cred);
  if (Error err = registry_.AddDevice(mac, std::make_shared<AgentCredential>(cred), lease, slot)) {
    return Failed(ProvisionStep::kRegistry, err);
  }
  undo.Commit();
  Registration r;
  r.agentID = cred.AgentID;
  r.lease = *lease;
  return r;
}

void Provisioner::admit(const AgentCredential& cred) {
  if (auth_ != nullptr) (void)auth_->AddDynamicCredential(cred);
}

Error Provisioner::Unregister(const Context& ctx, const std::string& mac) {
  // Counted before the registry changes, and nothing changes for a caller
  // already cancelled: the shutdown cancels requests in progress before it
  // waits for give-backs, so none removes a device after the state is saved.
  GiveBack back(*this);
  if (Error e = ctx.Err()) return e;
  auto [record, err] = registry_.Remove(ctx, mac);
  if (err) return err;
  if (pool_ != nullptr) pool_->Release(record->Slot);
  (void)systm_.ClearTraffic(back.ctx(), mac);
  // Nothing else holds the record now.
  if (const auto& lease = record->ProxyConfig) {
    (void)systm_.StopRedSocks(back.ctx(), lease->ProxyID);
    (void)central_.ReleaseProxy(back.ctx(), record->Credential ? *record->Credential : AgentCredential{},
                                lease->ProxyID);
  }
  return {};
}

Error Provisioner::Restore(const Context& ctx) {
  auto [records, err] = registry_.LoadState();
  if (err) return err;
  std::vector<AgentCredential> statics;
  if (auth_ != nullptr) statics = auth_->GetCredentials().first;
  // Nothing else runs yet, so the records may be read without the lock.
  for (const DevicePtr& record : records) {
    if (auth_ != nullptr && record->Credential) {
      const AgentCredential& c = *record->Credential;
      bool isStatic = false;
      for (const auto& s : statics) isStatic = isStatic || s.APIKey == c.APIKey;
      if (!isStatic) admit(c);
    }
    if (pool_ != nullptr) pool_->MarkUsed(record->Slot);
    if (!record->ProxyConfig) continue;
    // A device whose instance does not start stays unredirected; the proxy
    // sweep finds the instance dead and restarts it.
    if (systm_.StartRedSocks(ctx, *record->ProxyConfig, record->RedsocksPort).ok()) {
      (void)systm_.ClearTraffic(ctx, record->MAC);
      (void)systm_.RedirectTraffic(ctx, record->MAC, record->RedsocksPort);
    }
  }
  return {};
}

Provisioner::GiveBack::GiveBack(Provisioner& p) : p_(p) {
  std::lock_guard lock(p_.giveBackMu_);
  ++p_.giveBacks_;
}

const Context& Provisioner::GiveBack::ctx() {
  if (!c_) c_ = WithTimeout(Context::Background(), kGiveBackLimit);
  return c_->first;
}

Provisioner::GiveBack::~GiveBack() {
  if (c_) c_->second();
  std::lock_guard lock(p_.giveBackMu_);
  if (--p_.giveBacks_ == 0) p_.giveBackDone_.notify_all();
}

void Provisioner::SuspendAll(const Context& ctx) {
  {
    // Woken by the context's end as well as by the last give-back; the hook
    // ends outside the lock, which its callback takes.
    ContextHook hook = ctx.OnDone([this] {
      std::lock_guard l(giveBackMu_);
      giveBackDone_.notify_all();
    });
    // At most half of what is left: the suspension below needs its share.
    auto until = Context::Clock::now() + std::chrono::hours(1);
    if (auto deadline = ctx.Deadline()) until = Context::Clock::now() + (*deadline - Context::Clock::now()) / 2;
    std::unique_lock lock(giveBackMu_);
    giveBackDone_.wait_until(lock, until, [&] { return giveBacks_ == 0 || ctx.Done(); });
    lock.unlock();
  }
  registry_.PersistNow();
  for (const ActiveDevice& d : registry_.SnapshotAll()) {
    if (d.ProxyConfig) (void)systm_.StopRedSocks(ctx, d.ProxyConfig->ProxyID);
    (void)systm_.ClearTraffic(ctx, d.MAC);
  }
}

std::int64_t Provisioner::RestartAll(const Context& ctx, const std::string& reason) {
  const auto claimed = registry_.ClaimLeased();
  if (claimed.empty()) return 0;
  std::vector<DevicePtr> owned;
  for (const auto& [device, lease] : claimed) owned.push_back(device);
  EndRecoveryOnExit release(registry_, std::move(owned));

  SayRestart("Restarting " + std::to_string(claimed.size()) + " redsocks instance(s), reason=" + reason);
  for (const auto& [device, lease] : claimed) (void)systm_.StopRedSocks(ctx, lease.ProxyID);
  if (Error e = systm_.FlushConntrack(ctx, "all")) SayRestart("FlushConntrack(all) failed: " + e.String());
  std::int64_t restarted = 0;
  for (const auto& [device, lease] : claimed) {
    const ActiveDevice& d = *device;
    if (Error e = systm_.StartRedSocks(ctx, lease, d.RedsocksPort)) {
      SayRestart("StartRedSocks failed for MAC " + d.MAC + " proxy " + lease.ProxyID + ": " + e.String() +
                 ". Clearing traffic to avoid black hole.");
      (void)systm_.ClearTraffic(ctx, d.MAC);
      continue;
    }
    (void)systm_.ClearTraffic(ctx, d.MAC);
    if (Error e = systm_.RedirectTraffic(ctx, d.MAC, d.RedsocksPort)) {
      SayRestart("RedirectTraffic failed for MAC " + d.MAC + " port " + std::to_string(d.RedsocksPort) + ": " +
                 e.String());
    }
    ++restarted;
  }
  return restarted;
}

void Provisioner::Renew(const Context& ctx, const DevicePtr& device) {
  if (!registry_.TryBeginRecovery(device)) return;
  EndRecoveryOnExit release(registry_, {device});
  // Unregistered since the sweep listed it; once claimed, an unregistration
  // waits for this renewal to end.
  if (registry_.GetDevice(device->MAC) != device) return;
  // Only the owner of the flag replaces the lease, so this copy stays current.
  const std::shared_ptr<ProxyConfig> current = registry_.Snapshot(device).ProxyConfig;
  if (!current) return;
  const ProxyConfig old = *current;

  const std::string& mac = device->MAC;
  // A record read back from an old state file may lack its credential; the
  // control centre then refuses the empty one instead of the daemon failing.
  const AgentCredential cred = device->Credential ? *device->Credential : AgentCredential{};

  // Asking runs under the caller's context, so that a shutdown does not wait
  // on a slow control centre; what a granted replacement sets off runs to
  // its end below, shutdown or not, so that no lease is left unaccounted.
  auto [expireAt, renewErr] = central_.RenewProxy(ctx, cred, old.ProxyID, "");
  if (!renewErr) {
    if (expireAt > 0) {
      SayRenew("Renewed TTL for MAC " + mac + ". ProxyID: " + old.ProxyID +
               ", new ExpireAt: " + std::to_string(expireAt));
      auto renewed = std::make_shared<ProxyConfig>(old);
      renewed->ExpireAt = expireAt;
      registry_.SetLease(device, std::move(renewed));
      registry_.asyncFlush();
    }
    return;
  }

  // Cut short: the lease stays as it is until the next sweep.
  if (ctx.Done()) return;
  SayRenew("RenewProxy failed for MAC " + mac + ": " + renewErr.String() + ". Triggering fallback.");
  auto [fresh, acquireErr] = central_.AcquireProxy(ctx, cred, mac, "", "");
  if (acquireErr) {
    SayRenew("Both RenewProxy and AcquireProxy failed for MAC " + mac + ": " + acquireErr.String() +
             ". Keeping current proxy, will retry next cycle.");
    return;
  }
  if (!fresh) {
    SayRenew("Fallback AcquireProxy returned no proxy for MAC " + mac + ". Keeping current proxy.");
    return;
  }

  const Context bg = Context::Background();
  if (Error e = systm_.UpdateRedSocks(bg, old.ProxyID, *fresh, device->RedsocksPort); !e) {
    SayRenew("Successfully replaced dead proxy for MAC " + mac + ". New ProxyID: " + fresh->ProxyID);
    registry_.SetLease(device, fresh);
    registry_.asyncFlush();
    (void)central_.ReleaseProxy(bg, cred, old.ProxyID);
    return;
  } else {
    SayRenew("UpdateRedSocks failed for MAC " + mac + ": " + e.String() + ". Releasing leaked allocation " +
             fresh->ProxyID + ". Attempting to restart old proxy.");
  }
  (void)central_.ReleaseProxy(bg, cred, fresh->ProxyID);
  if (systm_.StartRedSocks(bg, old, device->RedsocksPort)) {
    // The old instance is gone too: let the traffic out directly until the
    // sweep's rescue finds the device without a lease.
    (void)systm_.ClearTraffic(bg, mac);
    registry_.SetLease(device, nullptr);
  }
}

}  // namespace ferrolane::core

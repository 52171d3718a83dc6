/*
 * Carries the shared part of every road: the count of give-backs in flight and the context they
 * run under. A GiveBack raises the count when built and lowers it when destroyed, which is what
 * SuspendAll waits on.
 */
#include "core/lifecycle/lifecycle.h"

#include <utility>

namespace ferrolane::core {
namespace {

// A give-back's own limit: enough for the router scripts and one control
// centre call, whose client stops at 10 s anyway.
constexpr auto kGiveBackLimit = std::chrono::seconds(20);

}  // namespace

Lifecycle::Lifecycle(DeviceManager& registry, AuthManager* auth, ResourcePool* pool, SystemController& router,
                     CentralClient& centre, std::shared_ptr<Clock> clock, Printer print)
    : registry_(registry),
      auth_(auth),
      pool_(pool),
      router_(router),
      centre_(centre),
      clock_(std::move(clock)),
      print_(std::move(print)) {}

Lifecycle::~Lifecycle() = default;

const AgentCredential& CredentialOf(const ActiveDevice& device) {
  // Static because a reference is returned; a local would be gone by then.
  static const AgentCredential kNone;
  return device.Credential ? *device.Credential : kNone;
}

Lifecycle::GiveBack::GiveBack(Lifecycle& l) : l_(l) {
  std::lock_guard lock(l_.giveBackMu_);
  ++l_.giveBacks_;
}

const Context& Lifecycle::GiveBack::ctx() {
  // One context for the whole undo: if stopping the instance takes 15 s, the release has 5 s left.
  if (!c_) c_ = WithTimeout(Context::Background(), kGiveBackLimit);
  return c_->first;
}

Lifecycle::GiveBack::~GiveBack() {
  if (c_) c_->second();
  std::lock_guard lock(l_.giveBackMu_);
  // Going from 2 to 1 wakes nobody; only reaching 0 does.
  if (--l_.giveBacks_ == 0) l_.giveBackDone_.notify_all();
}

void Lifecycle::release(GiveBack& back, const AgentCredential& cred, const std::string& proxyID) {
  (void)centre_.ReleaseProxy(back.ctx(), cred, proxyID);
}

void Lifecycle::admit(const AgentCredential& cred) {
  if (auth_ != nullptr) (void)auth_->AddDynamicCredential(cred);
}

}  // namespace ferrolane::core

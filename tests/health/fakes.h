// Recording stand-ins for the router and the control centre, a simulated
// clock, and a registry fixture for the supervision loop's tests.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/health.h"
#include "core/resource_pool.h"
#include "core/types.h"
#include "infra/system/dry_run.h"
#include "support/fake_clock.h"

namespace ferrolane::healthtest {

using namespace ferrolane::core;

// Calls (or printed lines) in the order they happened, from any thread.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& s : All()) {
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }
  std::size_t Count(std::string_view prefix) const { return Starting(prefix).size(); }
  bool Has(std::string_view item) const {
    auto all = All();
    return std::find(all.begin(), all.end(), item) != all.end();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// A fake's own call log that also feeds a log shared by both fakes, so that
// the order across router and control-centre calls can be checked.
class Recorder : public Log {
 public:
  Log* shared = nullptr;
  void Add(std::string s) {
    if (shared != nullptr) shared->Add(s);
    Log::Add(std::move(s));
  }
};

inline Error Canceled() { return Error::New("context canceled", ErrorKind::kCanceled); }

class FakeCentral : public CentralClient {
 public:
  Recorder calls;
  std::function<Result<std::shared_ptr<ProxyConfig>>(const Context&, const AgentCredential&, const std::string&)>
      onAcquire;
  std::function<Result<std::shared_ptr<ProxyConfig>>(const std::string& id, const std::string& type)> onReport;
  std::function<Error(const AgentCredential&, const ordered_json&)> onHeartbeat;
  Result<std::int64_t> renewResult{0, {}};
  std::function<Result<std::int64_t>(const Context&)> onRenew;

  Result<std::shared_ptr<ProxyConfig>> AcquireProxy(const Context& ctx, const AgentCredential& cred,
                                                    const std::string& session, const std::string& province,
                                                    const std::string& city) override {
    calls.Add("AcquireProxy " + cred.APIKey + " " + session + " [" + province + "][" + city + "]");
    if (onAcquire) return onAcquire(ctx, cred, session);
    return {nullptr, Error::New("no proxy configured")};
  }
  Result<std::int64_t> RenewProxy(const Context& ctx, const AgentCredential& cred, const std::string& id,
                                  const std::string&) override {
    calls.Add("RenewProxy " + cred.APIKey + " " + id);
    return onRenew ? onRenew(ctx) : renewResult;
  }
  Error ReleaseProxy(const Context&, const AgentCredential& cred, const std::string& id) override {
    calls.Add("ReleaseProxy " + cred.APIKey + " " + id);
    return {};
  }
  Result<std::shared_ptr<ProxyConfig>> ReportFault(const Context&, const AgentCredential& cred,
                                                   const std::string& id, const std::string& type,
                                                   const std::string& msg) override {
    calls.Add("ReportFault " + cred.APIKey + " " + id + " " + type + " " + msg);
    return onReport ? onReport(id, type) : Result<std::shared_ptr<ProxyConfig>>{};
  }
  Error AgentHeartbeat(const Context&, const AgentCredential& cred, const ordered_json& payload) override {
    calls.Add("AgentHeartbeat " + cred.AgentID + " " + payload.dump());
    return onHeartbeat ? onHeartbeat(cred, payload) : Error();
  }
};

using testing::FakeClock;

inline std::shared_ptr<ProxyConfig> Lease(const std::string& id, const std::string& ip = "10.0.0.1",
                                          std::int64_t port = 1080, std::int64_t expireAt = 0) {
  auto p = std::make_shared<ProxyConfig>();
  p->ProxyID = id;
  p->Protocol = "socks5";
  p->ServerIP = ip;
  p->Port = port;
  p->User = "u";
  p->Pass = "p";
  p->ExpireAt = expireAt;
  return p;
}

inline std::shared_ptr<AgentCredential> Cred(const std::string& name) {
  return std::make_shared<AgentCredential>(AgentCredential{"key-" + name, "secret-" + name, "agent-" + name, name});
}

}  // namespace ferrolane::healthtest

namespace ferrolane::healthtest {

// A registry with a pool, the dry-run router (firewall up, the upstream
// interface up) and the fake centre, and a checker on a fake clock whose
// printed lines are collected. `tune` changes the checker's options before
// it is built.
struct Rig {
  system::DryRunRouter sys;
  FakeCentral central;
  Log all;  // router and control-centre calls together
  std::unique_ptr<AuthManager> auth = NewAuthManager({});
  ResourcePool pool{12301, 1, 50};
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<DeviceManager> dm;
  Log lines;
  Lifecycle life;
  std::unique_ptr<HealthChecker> hc;

  explicit Rig(const std::function<void(HealthOptions&)>& tune = nullptr, bool instantClock = true)
      : clock(std::make_shared<FakeClock>(instantClock)),
        dm(NewDeviceManager(clock)),
        life(*dm, auth.get(), &pool, sys, central, clock, [this](std::string_view l) { lines.Add(std::string(l)); }) {
    sys.SetFirewallUp(true);
    sys.SetInterfaceUp("wwan2", true);
    sys.OnLine([this](const std::string& line) { all.Add(line); });
    central.calls.shared = &all;
    HealthOptions options;
    options.version = "v0.9.31";
    options.gatewayName = "gw";
    options.clock = clock;
    options.println = [this](std::string_view l) { lines.Add(std::string(l)); };
    if (tune) tune(options);
    hc = NewHealthChecker(dm.get(), &life, &central, &sys, std::move(options));
  }
  ~Rig() { hc.reset(); }

  UpstreamState state() const { return hc->upstreamState(); }

  // Lets the checker see the upstream interface down, then forgets the
  // calls and lines that took.
  void MarkUpstreamDown() {
    sys.SetInterfaceUp("wwan2", false);
    hc->checkUpstreamRecovery(Context::Background());
    sys.SetInterfaceUp("wwan2", true);
    Forget();
  }
  void Forget() {
    sys.ClearLines();
    central.calls.Clear();
    all.Clear();
    lines.Clear();
  }

  // A device on the given lease and slot port, its instance running and
  // itself among the router's neighbours.
  DevicePtr Add(const std::string& mac, std::shared_ptr<ProxyConfig> lease, std::int64_t port,
                std::shared_ptr<AgentCredential> cred = nullptr) {
    if (!cred) cred = Cred(mac);
    if (lease) sys.PutInstance(*lease, port);
    sys.AddNeighbour("192.168.1." + std::to_string(port - 12300), mac);
    SlotAllocation slot{port - 12301, port, port - 12300};
    pool.MarkUsed(slot.Slot);
    (void)dm->AddDevice(MAC(mac), cred, std::move(lease), slot);
    return dm->GetDevice(MAC(mac));
  }
  std::shared_ptr<ProxyConfig> LeaseOf(const DevicePtr& d) { return dm->Snapshot(d).ProxyConfig; }
  bool Busy(const DevicePtr& d) { return dm->Snapshot(d).Renewing; }
};

}  // namespace ferrolane::healthtest

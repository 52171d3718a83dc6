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

// Every operation is recorded as "Name arg arg"; behaviour defaults to
// success and can be replaced per operation. Like the real controller, an
// operation whose context has ended fails.
class FakeSystem : public SystemController {
 public:
  Recorder calls;
  std::function<Error(const ProxyConfig&, std::int64_t)> onStart;
  std::function<void(const Context&)> whileStarting;  // before the start looks at its context
  std::function<Error(const std::string&)> onAlive;
  std::function<Error(const Context&, const ProxyConfig&)> onTest;
  std::function<Error(const std::string&, std::int64_t)> onRedirect;
  std::function<Error()> onFlush;
  std::function<Result<bool>(const std::string&)> onActive;
  std::function<Result<bool>(const Context&, const std::string&)> onIfaceUp;
  std::function<Result<std::int64_t>(const std::string&, std::int64_t)> onStale;
  std::function<Result<std::vector<RouterConnectedDevice>>()> onNeighbours;

  Error StartRedSocks(const Context& ctx, const ProxyConfig& p, std::int64_t port) override {
    calls.Add("StartRedSocks " + p.ProxyID + " " + std::to_string(port));
    if (whileStarting) whileStarting(ctx);
    if (ctx.Done()) return Canceled();
    return onStart ? onStart(p, port) : Error();
  }
  Error StopRedSocks(const Context&, const std::string& id) override {
    calls.Add("StopRedSocks " + id);
    return {};
  }
  Error UpdateRedSocks(const Context&, const std::string& old, const ProxyConfig& p, std::int64_t port) override {
    calls.Add("UpdateRedSocks " + old + " " + p.ProxyID + " " + std::to_string(port));
    return {};
  }
  Error CheckRedSocksAlive(const Context& ctx, const std::string& id) override {
    calls.Add("CheckRedSocksAlive " + id);
    if (ctx.Done()) return Canceled();
    return onAlive ? onAlive(id) : Error();
  }
  Error RedirectTraffic(const Context& ctx, const std::string& mac, std::int64_t port) override {
    calls.Add("RedirectTraffic " + mac + " " + std::to_string(port));
    if (ctx.Done()) return Canceled();
    return onRedirect ? onRedirect(mac, port) : Error();
  }
  Error ClearTraffic(const Context&, const std::string& mac) override {
    calls.Add("ClearTraffic " + mac);
    return {};
  }
  Error FlushConntrack(const Context&, const std::string& scope) override {
    calls.Add("FlushConntrack " + scope);
    return onFlush ? onFlush() : Error();
  }
  Result<bool> IsDeviceActive(const Context& ctx, const std::string& mac) override {
    calls.Add("IsDeviceActive " + mac);
    if (ctx.Done()) return {false, Canceled()};
    return onActive ? onActive(mac) : Result<bool>{true, {}};
  }
  Result<std::string> ResolveMAC(const Context&, const std::string&) override { return {"", Error::New("unused")}; }
  Error TestProxyAuth(const Context& ctx, const ProxyConfig& p) override {
    calls.Add("TestProxyAuth " + p.ProxyID);
    if (onTest) return onTest(ctx, p);
    return ctx.Done() ? Canceled() : Error();
  }
  Error TestTCPConnection(const Context&, const std::string&, std::int64_t) override { return {}; }
  Result<bool> CheckInterfaceUp(const Context& ctx, const std::string& iface) override {
    calls.Add("CheckInterfaceUp " + iface);
    if (onIfaceUp) return onIfaceUp(ctx, iface);
    return {true, {}};
  }
  Result<std::int64_t> CountStaleConnections(const Context&, const std::string& ip, std::int64_t port) override {
    calls.Add("CountStaleConnections " + ip + ":" + std::to_string(port));
    return onStale ? onStale(ip, port) : Result<std::int64_t>{0, {}};
  }
  Result<TCPConnectionStats> GetTCPConnectionStats(const Context&, const std::string&, std::int64_t) override {
    return {};
  }
  Result<std::vector<RouterConnectedDevice>> GetRouterConnectedDevices(const Context&) override {
    calls.Add("GetRouterConnectedDevices");
    return onNeighbours ? onNeighbours() : Result<std::vector<RouterConnectedDevice>>{};
  }
  Result<std::vector<DHCPLease>> GetDHCPLeases(const Context&) override { return {}; }
  Result<std::vector<WiFiClient>> GetWiFiClients(const Context&) override { return {}; }
  Error InitFirewall(const Context&) override { return {}; }
  Error CleanFirewall(const Context&) override { return {}; }
  Error SetupDomainWhitelist(const Context&, const std::vector<std::string>&) override { return {}; }
  Error RefreshDomainWhitelist(const Context&, const std::vector<std::string>&) override { return {}; }

  std::string hostname = "router-host";
  std::vector<HostInterface> interfaces;
  std::string HostName() override { return hostname; }
  std::vector<HostInterface> HostInterfaces() override { return interfaces; }
  HostFigureTexts HostFigures() override { return {}; }
};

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

// A registry with a pool and the two fakes, and a checker on a fake clock
// whose printed lines are collected. `tune` changes the checker's options
// before it is built.
struct Rig {
  FakeSystem sys;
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
    sys.calls.shared = &all;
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
    auto keep = std::move(sys.onIfaceUp);
    sys.onIfaceUp = [](const Context&, const std::string&) { return Result<bool>{false, {}}; };
    hc->checkUpstreamRecovery(Context::Background());
    sys.onIfaceUp = std::move(keep);
    Forget();
  }
  void Forget() {
    sys.calls.Clear();
    central.calls.Clear();
    all.Clear();
    lines.Clear();
  }

  // A device on the given lease and slot port.
  DevicePtr Add(const std::string& mac, std::shared_ptr<ProxyConfig> lease, std::int64_t port,
                std::shared_ptr<AgentCredential> cred = nullptr) {
    if (!cred) cred = Cred(mac);
    SlotAllocation slot{port - 12301, port, port - 12300};
    pool.MarkUsed(slot.Slot);
    (void)dm->AddDevice(mac, cred, std::move(lease), slot);
    return dm->GetDevice(mac);
  }
  std::shared_ptr<ProxyConfig> LeaseOf(const DevicePtr& d) { return dm->Snapshot(d).ProxyConfig; }
  bool Busy(const DevicePtr& d) { return dm->Snapshot(d).Renewing; }
};

}  // namespace ferrolane::healthtest

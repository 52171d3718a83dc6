#include "app/service.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.h"
#include "core/auth_manager.h"
#include "core/device.h"
#include "core/health.h"
#include "core/lifecycle/lifecycle.h"
#include "core/resource_pool.h"
#include "core/state_manager.h"
#include "infra/centralapi/client.h"
#include "pkg/console/console.h"
#include "pkg/fs/file.h"

namespace ferrolane::app {
namespace {

using logging::Field;

constexpr auto kWhitelistRefreshInterval = std::chrono::minutes(5);
// Shares of the shutdown budget: requests in progress may run until the
// suspension's share is all that is left (the grace is their limit when the
// shutdown has no deadline); the firewall cleaning after the teardown keeps
// the reserve.
constexpr auto kSuspendShare = std::chrono::seconds(5);
constexpr auto kRequestGrace = std::chrono::seconds(2);
constexpr auto kFirewallReserve = std::chrono::seconds(1);

// The one real clock every component is handed, and the process's start on
// it (static initialisation): /status reports the time since as "uptime".
const std::shared_ptr<Clock>& ProcessClock() {
  static const std::shared_ptr<Clock> clock = NewRealClock();
  return clock;
}
const Clock::TimePoint processStart = ProcessClock()->Now();

class GatewayService : public Service {
 public:
  GatewayService(const StartupSettings& settings, logging::Logger& log, core::SystemController& router,
                 core::ConfigManager& cm, std::shared_ptr<logbuf::RingBuffer> ring, std::int64_t port);
  ~GatewayService() override;

  std::vector<std::string> Teardown(const Context& shutdown) override;
  std::int64_t ListeningPort() override;

 private:
  void serveHTTP(std::int64_t port);
  void refreshWhitelist(const Context& ctx, std::vector<std::string> domains);

  logging::Logger& log;
  core::SystemController& systm;
  std::shared_ptr<logbuf::RingBuffer> ring;
  const std::shared_ptr<Clock> clock = ProcessClock();

  std::unique_ptr<core::AuthManager> auth;
  std::unique_ptr<core::StateManager> sm;
  std::unique_ptr<centralapi::CentralAPI> central;
  std::unique_ptr<core::DeviceManager> dm;
  std::unique_ptr<core::ResourcePool> pool;
  std::unique_ptr<core::Lifecycle> lifecycle;
  std::unique_ptr<core::HealthChecker> health;
  std::unique_ptr<api::Server> apiServer;

  // The refresher runs until the process ends; only the destructor (tests)
  // cancels it.
  std::pair<Context, CancelFunc> background = WithCancel(Context::Background());
  std::thread refresher;
  std::thread httpServer;

  std::mutex mu;
  std::condition_variable cv;
  bool bindDone = false;
  std::int64_t boundPort = -1;
  bool httpDone = false;
};

GatewayService::GatewayService(const StartupSettings& settings, logging::Logger& logger,
                               core::SystemController& router, core::ConfigManager& cm,
                               std::shared_ptr<logbuf::RingBuffer> logRing, std::int64_t port)
    : log(logger), systm(router), ring(std::move(logRing)) {
  const core::GatewayConfig* cfg = settings.config.get();

  auth = core::NewAuthManager(settings.staticCredentials);
  sm = core::NewStateManager(settings.stateFilePath);
  // Nothing writes these files yet: what a killed writer left can go.
  for (const std::string& path : {sm->TmpPath(), sm->PersistPath(), cm.Path()}) {
    if (int n = path.empty() ? 0 : fs::RemoveLeftovers(path)) {
      log.Info("Removed temporary files a stopped write left", {Field::String("file", path), Field::Int("count", n)});
    }
  }
  central = centralapi::NewCentralAPI(settings.controlCenterURL);
  dm = core::NewDeviceManager(clock);
  dm->SetStateManager(sm.get());

  core::PoolSizing sizing = core::SizeResourcePool(cfg);
  pool = std::move(sizing.pool);
  lifecycle = std::make_unique<core::Lifecycle>(*dm, auth.get(), pool.get(), systm, *central, clock,
                                                console::Println);
  if (sizing.withDefaults) {
    log.Info(sizing.message, {Field::Int("maxDevices", sizing.maxDevices)});
  } else {
    log.Info(sizing.message, {Field::Int("portStart", sizing.portStart), Field::Int("markStart", sizing.markStart),
                              Field::Int("maxDevices", sizing.maxDevices)});
  }

  // Before any other thread can reach the registry.
  log.Info("Restoring local persistence states from router reboot...");
  if (Error err = lifecycle->Restore(Context::Background())) {
    log.Warn("State restoration yielded notice", {Field::Err(err)});
  }

  if (cfg != nullptr) {
    log.Info("HealthChecker configured", {Field::Bool("autoProvision", cfg->AutoProvision),
                                          Field::String("upstreamInterface", cfg->Network.UpstreamInterface),
                                          Field::String("gatewayIP", cfg->Network.GatewayIP),
                                          Field::String("lanInterface", cfg->Network.LANInterface)});
  }
  core::HealthOptions supervision = SupervisionOptions(cfg);
  supervision.clock = clock;
  health = core::NewHealthChecker(dm.get(), lifecycle.get(), central.get(), &systm, std::move(supervision));
  health->StartInBackground(Context::Background());

  if (cfg != nullptr && !cfg->WhitelistDomains.empty()) {
    refresher = std::thread([this, domains = cfg->WhitelistDomains] { refreshWhitelist(background.first, domains); });
    log.Info("Domain whitelist refresh task started, every 5 minutes",
             {Field::Strings("domains", cfg->WhitelistDomains)});
  }

  api::ServerOptions front;
  front.log = &log;
  if (cfg != nullptr) {
    front.allowedHosts = cfg->Server.AllowedHosts;
    front.allowedOrigins = cfg->Server.AllowedOrigins;
  }
  front.operatorToken = api::OperatorToken(cfg ? cfg->Server.OperatorToken : "");
  if (!front.operatorToken.empty()) {
    log.Info("Operator endpoints require the operator token",
             {Field::String("from", cfg && !cfg->Server.OperatorToken.empty() ? "server.operator_token"
                                                                              : api::kOperatorTokenFile)});
  }
  apiServer = api::NewServer({.dm = dm.get(),
                              .lifecycle = lifecycle.get(),
                              .auth = auth.get(),
                              .systm = &systm,
                              .cm = &cm,
                              .logRing = ring.get(),
                              .clock = clock,
                              .startedAt = processStart},
                             std::move(front));
  httpServer = std::thread([this, port] { serveHTTP(port); });
}

GatewayService::~GatewayService() {
  background.second();
  if (refresher.joinable()) refresher.join();
  if (health) health->Stop();
  if (httpServer.joinable()) {
    std::unique_lock lock(mu);
    bool done = httpDone;
    lock.unlock();
    if (!done) apiServer->Shutdown(Context::Background());
    httpServer.join();
  }
}

void GatewayService::serveHTTP(std::int64_t port) {
  log.Info("Gateway Internal HTTP Server broadcasting", {Field::Int("port", port)});
  auto [bound, err] = apiServer->Bind("", static_cast<int>(port));
  {
    std::lock_guard lock(mu);
    bindDone = true;
    boundPort = err ? -1 : bound;
    cv.notify_all();
  }
  if (!err) err = apiServer->Serve();
  // Ends the process, leaving the firewall, the instances and the
  // redirections as they are.
  if (err) log.Fatal("Fatal HTTP runtime crash", {Field::Err(err)});
  std::lock_guard lock(mu);
  httpDone = true;
}

std::int64_t GatewayService::ListeningPort() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return bindDone; });
  return boundPort;
}

void GatewayService::refreshWhitelist(const Context& ctx, std::vector<std::string> domains) {
  // A fixed rhythm: the next refresh is due five minutes after the last one
  // was due, however long that one took.
  auto due = clock->Now() + kWhitelistRefreshInterval;
  for (;;) {
    if (!clock->WaitUntil(ctx, due)) return;
    due += kWhitelistRefreshInterval;
    if (Error err = systm.RefreshDomainWhitelist(ctx, domains)) {
      log.Warn("Domain whitelist refresh failed (non-fatal)", {Field::Err(err)});
    }
    const auto now = clock->Now();
    while (due <= now) due += kWhitelistRefreshInterval;  // ticks missed while refreshing are dropped
  }
}

std::vector<std::string> GatewayService::Teardown(const Context& shutdown) {
  std::vector<std::string> undone;
  // First, so that no supervision step starts an instance or redirects
  // traffic once the suspension below has stopped them.
  health->Stop();
  // Idle and half-sent connections close at once; requests in progress may
  // finish while the budget can afford them and are then cancelled. The rest
  // belongs to the suspension, less a reserve for cleaning the firewall after it.
  std::optional<Context::Clock::time_point> deadline = shutdown.Deadline();
  {
    auto [grace, cancel] = deadline ? WithDeadline(shutdown, *deadline - kSuspendShare)
                                    : WithTimeout(shutdown, kRequestGrace);
    if (Error err = apiServer->Shutdown(grace)) {
      log.Warn("HTTP requests still in progress at shutdown were cancelled", {Field::Err(err)});
    }
    cancel();
  }
  log.Info("Suspending local proxy services, keeping configurations intact for next boot...");
  auto [suspend, cancel] = deadline ? WithDeadline(shutdown, *deadline - kFirewallReserve)
                                    : WithCancel(shutdown);
  lifecycle->SuspendAll(suspend);
  if (suspend.Done()) undone.push_back("suspending local proxy services");
  cancel();
  return undone;
}

}  // namespace

core::HealthOptions SupervisionOptions(const core::GatewayConfig* cfg) {
  core::HealthOptions options;
  options.version = api::kVersion;
  if (cfg == nullptr) return options;
  options.gatewayName = cfg->GatewayName;
  if (!cfg->Network.UpstreamInterface.empty()) options.upstreamInterface = cfg->Network.UpstreamInterface;
  options.autoProvision = cfg->AutoProvision;
  options.gatewayIP = cfg->Network.GatewayIP;
  options.lanInterface = cfg->Network.LANInterface;
  return options;
}

std::unique_ptr<Service> Assemble(const StartupSettings& settings, logging::Logger& log,
                                  core::SystemController& router, core::ConfigManager& cm,
                                  std::shared_ptr<logbuf::RingBuffer> ring, std::int64_t port) {
  return std::make_unique<GatewayService>(settings, log, router, cm, std::move(ring), port);
}

}  // namespace ferrolane::app

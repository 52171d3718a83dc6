// The daemon's component graph: built once after the bootstrap, torn down at
// shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_manager.h"
#include "core/health.h"
#include "core/types.h"
#include "pkg/context/context.h"
#include "pkg/logbuf/ringbuffer.h"
#include "pkg/logging/logger.h"

namespace ferrolane::app {

// What the bootstrap worked out for the assembly.
struct StartupSettings {
  std::shared_ptr<core::GatewayConfig> config;  // null when the file did not load
  std::vector<core::AgentCredential> staticCredentials;
  std::string stateFilePath;
  std::string controlCenterURL;
  std::vector<std::string> whitelistDomains;
};

class Service {
 public:
  virtual ~Service() = default;
  // Stops the HTTP server and suspends the local proxy services, within the
  // shutdown context's deadline; names the steps the deadline cut short.
  virtual std::vector<std::string> Teardown(const Context& shutdown) = 0;
  // The port the HTTP server listens on, once it is bound (useful with port
  // 0); -1 when binding failed.
  virtual std::int64_t ListeningPort() { return -1; }
};

// The supervision loop's options: the built-in ones with the loaded
// configuration applied; an empty upstream interface keeps the built-in one.
core::HealthOptions SupervisionOptions(const core::GatewayConfig* cfg);

// Builds every component, restores the devices of the last run, starts the
// supervision loop, the whitelist refresher and the HTTP server, and returns.
std::unique_ptr<Service> Assemble(const StartupSettings& settings, logging::Logger& log,
                                  core::SystemController& router, core::ConfigManager& cm,
                                  std::shared_ptr<logbuf::RingBuffer> ring, std::int64_t port);

}  // namespace ferrolane::app

// The daemon's start-up and shutdown steps around the service assembly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/service.h"
#include "core/config_manager.h"
#include "core/types.h"
#include "pkg/logging/logger.h"

namespace ferrolane::app {

inline constexpr std::int64_t kLogRingCapacity = 1000;
inline constexpr const char* kDefaultConfigPath = "/etc/ferrolane/config.yaml";
inline constexpr std::int64_t kDefaultPort = 8080;
inline constexpr const char* kDefaultStateFile = "/etc/ferrolane/state.json";
inline constexpr const char* kDevCredentialsFile = "/etc/ferrolane/dev-credentials";
inline constexpr std::chrono::seconds kShutdownTimeout{10};

struct CommandLine {
  std::string configPath = kDefaultConfigPath;
  std::int64_t port = kDefaultPort;
  bool check = false;  // report on the configuration instead of running
  std::string rpc;     // a method to call on the running daemon, for LuCI
};

// Reads the flags. Returns the exit status when the process should end now:
// 0 after printing the usage for "-h", 2 after printing the problem and the
// usage for a command line that does not parse.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& out);

// The control-centre base URL used when the configuration names none; a
// deployment value, set at build time with -DFL_DEFAULT_CONTROL_CENTER_URL.
std::string DefaultControlCenterURL();

// The credential of agent "agent-dev" that the daemon accepts when it runs
// without a configuration. Its key and secret come from the deployment:
// FERROLANE_DEV_API_KEY and FERROLANE_DEV_API_SECRET when both are set,
// else the "api_key=" and "api_secret=" lines of the given file.
core::AgentCredential FallbackCredential(const std::string& devCredentialsFile = kDevCredentialsFile);

// What start-up hands the assembly: the settings of a loaded configuration,
// or the development defaults when cfg is null.
StartupSettings SettingsFor(const core::GatewayConfig* cfg);

// Variables, as name and value, that every router script is run with.
using ScriptVariables = std::vector<std::pair<std::string, std::string>>;

// The daemon's own credential variables: read by FallbackCredential, never
// handed on to the scripts or to the relays they start.
inline const std::vector<std::string> kCredentialVariables = {"FERROLANE_DEV_API_KEY", "FERROLANE_DEV_API_SECRET"};

// What the scripts are told: the API port, and the LAN interface when the
// configuration names one (the scripts' own default otherwise).
ScriptVariables ScriptVariablesFor(std::int64_t apiPort, const core::GatewayConfig* cfg);

// Initialises the firewall, loads the configuration (or falls back to the
// development defaults) and sets up the domain whitelist, logging each step.
// Before the first script runs, setScriptVariables (when given) is handed
// the variables of the loaded configuration, so that the scripts guard the
// port and interface the daemon really uses.
StartupSettings PrepareStartup(const CommandLine& cl, logging::Logger& log, core::SystemController& router,
                               core::ConfigManager& cm,
                               const std::function<void(const ScriptVariables&)>& setScriptVariables = nullptr);

// Tears the services down and cleans the firewall, all within one deadline.
// The process's exit status: 1 when the deadline cut a step short.
int Shutdown(logging::Logger& log, Service& service, core::SystemController& router,
              std::chrono::nanoseconds timeout = kShutdownTimeout);

}  // namespace ferrolane::app

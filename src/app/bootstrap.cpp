/*
 * Takes the process from its command line to the settings the services run with, and later takes
 * it down again. ParseCommandLine fills a CommandLine; PrepareStartup loads the configuration,
 * hands the script variables on, sets up the firewall and the whitelist, and ends in SettingsFor,
 * which copies the configuration or falls back to FallbackCredential. A failing step in
 * PrepareStartup is logged and start-up goes on. Shutdown stops the services first and cleans the
 * firewall after them, with one deadline for both.
 */
#include "app/bootstrap.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "pkg/console/console.h"
#include "pkg/flags/flags.h"

#ifndef FL_DEFAULT_CONTROL_CENTER_URL
#define FL_DEFAULT_CONTROL_CENTER_URL "https://cc.ferrolane.net"
#endif

namespace ferrolane::app {
namespace {

using logging::Field;

constexpr const char* kDevAgentID = "agent-dev";

std::string Trim(const std::string& s) {
  const char* ws = " \t\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // The length runs from the first to the last character kept: for "  a b " these are 2 and 4, so
  // 3 characters remain.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "api_key=..." and "api_secret=..." lines; blank lines and "#" comments are
// skipped.
void ReadCredentialsFile(const std::string& path, std::string& key, std::string& secret) {
  // A file that cannot be opened yields no lines, so key and secret stay as the caller set them.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" separates, so a value may itself contain "=". When a name is repeated,
    // the last line wins.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (name == "api_key") key = value;
    if (name == "api_secret") secret = value;
  }
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
  // received.
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0) std::abort();  // the kernel's random source does not fail once booted
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, the high half first: 0xAF becomes "af". The unsigned type keeps
  // bytes from 0x80 up from turning into negative indexes.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& out) {
  flags::FlagSet fs(argc > 0 ? argv[0] : "ferrolane");
  fs.String(&out.configPath, "config", kDefaultConfigPath, "Path to YAML config file");
  fs.Int(&out.port, "port", kDefaultPort, "Local HTTP server port (overrides config)");
  fs.Bool(&out.check, "check", false, "Check the configuration file, print what would be used and exit");
  fs.String(&out.rpc, "rpc", "", "Call a method of the running daemon for LuCI (JSON arguments on stdin), print the answer and exit");
  // Leaves out the program name, and copes with an argc of 0, where there is no name to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags::ParseResult r = fs.Parse(args);
  switch (r.status) {
    case flags::ParseStatus::kOk:
      return std::nullopt;
    case flags::ParseStatus::kHelp:
      console::WriteAll(1, fs.Usage());
      return 0;
    case flags::ParseStatus::kError:
      console::WriteAll(2, r.message + "\n" + fs.Usage());
      return 2;
  }
  // Reached only if the status is none of the cases above; it is then treated like an error.
  return 2;
}

std::string DefaultControlCenterURL() { return FL_DEFAULT_CONTROL_CENTER_URL; }

core::AgentCredential FallbackCredential(const std::string& devCredentialsFile) {
  core::AgentCredential cred;
  cred.AgentID = kDevAgentID;
  std::string key = Getenv("FERROLANE_DEV_API_KEY");
  std::string secret = Getenv("FERROLANE_DEV_API_SECRET");
  // The pair is taken whole from one source: half a pair in the environment is dropped, so that a
  // key from there is never joined with a secret from the file.
  if (key.empty() || secret.empty()) {
    key.clear();
    secret.clear();
    ReadCredentialsFile(devCredentialsFile, key, secret);
  }
  if (key.empty() || secret.empty()) {
    // Nothing configured. Keys and secrets are compared as plain strings, so
    // an empty pair would admit any agent that sends none; a secret nobody
    // knows keeps the credential inert instead.
    cred.APIKey = "";
    // 32 random bytes make 64 hex digits, drawn anew on each call.
    cred.APISecret = RandomHex(32);
    return cred;
  }
  cred.APIKey = key;
  cred.APISecret = secret;
  return cred;
}

ScriptVariables ScriptVariablesFor(std::int64_t apiPort, const core::GatewayConfig* cfg) {
  ScriptVariables vars;
  // Port 0 asks the kernel for any free port, which is only known once the
  // server has bound: the scripts then keep their own default.
  if (apiPort > 0) vars.emplace_back("FERROLANE_API_PORT", std::to_string(apiPort));
  if (cfg != nullptr && !cfg->Network.LANInterface.empty()) {
    vars.emplace_back("FERROLANE_LAN_IFACE", cfg->Network.LANInterface);
  }
  // Without a configuration this variable is left out instead of being sent as "off", so the
  // scripts decide for themselves.
  if (cfg != nullptr) vars.emplace_back("FERROLANE_PROXY_UDP", cfg->Network.ProxyUDP ? "on" : "off");
  return vars;
}

StartupSettings PrepareStartup(const CommandLine& cl, logging::Logger& log, core::SystemController& router,
                               core::ConfigManager& cm,
                               const std::function<void(const ScriptVariables&)>& setScriptVariables) {
  // Read first, silently, so that the firewall script already knows the port
  // and interface to guard.
  auto [cfg, loadErr] = cm.Load();
  const bool loaded = !loadErr && cfg != nullptr;
  // Has to come before InitFirewall, the first step that works on the router. Without a loaded
  // configuration only the port is passed on.
  if (setScriptVariables) setScriptVariables(ScriptVariablesFor(cl.port, loaded ? cfg.get() : nullptr));

  log.Info("Initializing Ferrolane Firewall (Default DROP / REDIRECT chains)...");
  if (Error err = router.InitFirewall(Context::Background())) {
    log.Warn("InitFirewall encountered execution warning", {Field::Err(err)});
  }

  if (loaded && !cfg->WhitelistDomains.empty()) {
    log.Info("Setting up domain whitelist for direct access bypass...",
             {Field::Strings("domains", cfg->WhitelistDomains)});
    if (Error err = router.SetupDomainWhitelist(Context::Background(), cfg->WhitelistDomains)) {
      log.Warn("Domain whitelist setup warning (non-fatal)", {Field::Err(err)});
    }
  }

  // Checked after the firewall is set up, so the firewall is initialised even when the
  // configuration cannot be loaded.
  if (!loaded) {
    Error err = loadErr ? loadErr : Error::New("no configuration");
    log.Warn("Config file not loaded, using dev defaults", {Field::String("path", cl.configPath), Field::Err(err)});
    return SettingsFor(nullptr);
  }
  log.Info("Config loaded successfully",
           {Field::String("path", cl.configPath), Field::Int("agents", static_cast<std::int64_t>(cfg->AllowedAgents.size()))});
  return SettingsFor(cfg.get());
}

StartupSettings SettingsFor(const core::GatewayConfig* cfg) {
  StartupSettings s;
  s.stateFilePath = kDefaultStateFile;
  s.controlCenterURL = DefaultControlCenterURL();
  if (cfg == nullptr) {
    // Exactly one credential, even when no key is configured; the settings report reads element 0
    // on the strength of this.
    s.staticCredentials = {FallbackCredential()};
    return s;
  }
  // The manager's record changes when the agent list is edited; the running
  // services keep what was read at start-up.
  s.config = std::make_shared<core::GatewayConfig>(*cfg);
  s.staticCredentials = cfg->AllowedAgents;
  // An empty value in the configuration means not set, and the default assigned above stays.
  if (!cfg->State.File.empty()) s.stateFilePath = cfg->State.File;
  if (!cfg->ControlCenter.APIURL.empty()) s.controlCenterURL = cfg->ControlCenter.APIURL;
  s.whitelistDomains = cfg->WhitelistDomains;
  return s;
}

int Shutdown(logging::Logger& log, Service& service, core::SystemController& router,
             std::chrono::nanoseconds timeout) {
  log.Warn("SIGINT Triggered: Commencing graceful shutdown protocol...");
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  // The services get the first share of the time; what they use up is missing from the firewall
  // clean-up below.
  std::vector<std::string> undone = service.Teardown(ctx);
  log.Info("Scrubbing OpenWrt iptables intercepts...");
  (void)router.CleanFirewall(ctx);
  // Looks at the deadline and not at the result of the clean-up. If the time had already run out
  // during the teardown, this step is listed as well.
  if (ctx.Done()) undone.push_back("cleaning the firewall");
  // Must stay behind the check above, so that the cancelling itself is not taken for a deadline
  // that has passed.
  cancel();
  if (!undone.empty()) {
    log.Log(logging::Level::kError, "Shutdown ran out of time; left undone", {Field::Strings("steps", undone)},
            std::source_location::current());
    return 1;
  }
  log.Info("System safely decommissioned. Goodbye.");
  return 0;
}

}  // namespace ferrolane::app

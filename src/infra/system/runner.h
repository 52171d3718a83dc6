// Runs the router scripts of the fixed scripts directory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace ferrolane::system {

inline constexpr const char* kScriptsDir = "/etc/ferrolane/scripts/";

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs "sh <scripts dir><name> args..." and returns its merged output.
  virtual Result<std::string> RunScript(const Context& ctx, const std::string& name,
                                        const std::vector<std::string>& args) = 0;
  // As RunScript, with input on the script's standard input: the way to hand
  // a script what must not show in the process list. A runner without its
  // own runs only scripts that get no input.
  virtual Result<std::string> RunScriptWithInput(const Context& ctx, const std::string& name,
                                                 const std::vector<std::string>& args, const std::string& input) {
    if (!input.empty()) return {"", Error::New("this runner cannot give " + name + " input")};
    return RunScript(ctx, name, args);
  }
};

class RealCommandRunner : public CommandRunner {
 public:
  Result<std::string> RunScript(const Context& ctx, const std::string& name,
                                const std::vector<std::string>& args) override;
  Result<std::string> RunScriptWithInput(const Context& ctx, const std::string& name,
                                         const std::vector<std::string>& args, const std::string& input) override;

  // Variables every later script gets on top of the daemon's environment,
  // replacing any of the same name, and without the variables named in
  // withheld; replaces what an earlier call set.
  void SetEnvironment(const std::vector<std::pair<std::string, std::string>>& vars,
                      const std::vector<std::string>& withheld = {});

 private:
  std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> env_;  // none: the daemon's own
};

}  // namespace ferrolane::system

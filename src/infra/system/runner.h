// Runs the router scripts of the fixed scripts directory.
#pragma once

#include <string>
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
};

class RealCommandRunner : public CommandRunner {
 public:
  Result<std::string> RunScript(const Context& ctx, const std::string& name,
                                const std::vector<std::string>& args) override;
};

}  // namespace ferrolane::system

// Running "sh" on a script file; the body of RealCommandRunner, open to tests
// that keep their scripts elsewhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace ferrolane::system {

// Output beyond this is read and dropped, so a runaway script cannot exhaust
// the router's memory.
inline constexpr std::size_t kMaxScriptOutput = 4 << 20;

// Most a script's input may hold: what a pipe takes whole before the script
// starts.
inline constexpr std::size_t kMaxScriptInput = 4096;

// Runs "/bin/sh scriptPath args..." with its standard output and error merged
// into the returned bytes. Its standard input holds input and then ends; with
// none, it is /dev/null. Waits for the exit and for the end of the output;
// when ctx ends first, the script's process group is killed and ctx's error
// returned. env, "NAME=value" each, is the script's whole environment;
// without it the script gets the daemon's.
Result<std::string> RunShellScript(const Context& ctx, const std::string& scriptPath,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>* env = nullptr, std::string_view input = {});

}  // namespace ferrolane::system

// "ferrolane -check": the configuration as start-up would load it, reported
// without starting anything.
#pragma once

#include <string>

#include "app/bootstrap.h"

namespace ferrolane::app {

struct CheckReport {
  std::string settings;  // what the daemon would run with, one item a line
  std::string problems;  // "error: ..." and "warning: ..." lines
  int status = 0;        // 1 when the file does not load
};

CheckReport CheckConfiguration(const CommandLine& cl);

// Writes the settings to standard output and the problems to standard error;
// returns the exit status.
int RunCheck(const CommandLine& cl);

}  // namespace ferrolane::app

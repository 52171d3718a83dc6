// Warnings that a flood cannot turn into a flood of lines: each kind is
// logged at most once per period, and the next line of that kind says how
// many were left out meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "pkg/logging/logger.h"

namespace ferrolane::logging {

class ThrottledWarnings {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // log may be absent: nothing is written. An empty clock is the steady clock.
  explicit ThrottledWarnings(Logger* log, std::chrono::nanoseconds every = std::chrono::seconds(10),
                             Clock clock = {});

  // Writes msg as a warning unless kind was written less than a period ago;
  // then the line carries "alsoSinceLastLine" with the count left out.
  void Warn(const std::string& kind, std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current());

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last{};
    bool written = false;
    std::int64_t suppressed = 0;
  };
  Logger* log_;
  std::chrono::nanoseconds every_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace ferrolane::logging

// The timestamps of log lines and log ring entries.
#pragma once

#include <chrono>
#include <string>

namespace ferrolane::logging {

// Local time as "2006-01-02T15:04:05", a fraction of `digits` digits (with
// trim, trailing zeros and then a bare point dropped), and the zone: "Z" at
// offset zero, else "+hhmm", or "+hh:mm" with colon.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, int digits, bool trim, bool colon);

}  // namespace ferrolane::logging

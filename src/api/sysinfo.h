// How /status reads what the router tells of the host and the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace ferrolane::api {

// Whole seconds as hours, minutes and seconds with leading zero units left
// out: 59s, 4m0s, 1h0m0s, 0s.
std::string FormatUptime(std::int64_t seconds);

// The first field of /proc/loadavg.
std::string ParseLoadAvg(std::string_view text);

struct MemInfo {
  std::int64_t total = 0;
  std::int64_t free = 0;  // MemAvailable where the kernel reports it, else MemFree
};
MemInfo ParseMemInfo(std::string_view text);

struct ProcessCounters {
  std::int64_t allocBytes = 0;  // anonymous resident memory: the heap and stacks
  std::int64_t sysBytes = 0;    // all resident memory
  std::int64_t tasks = 1;       // threads, at least 1
};
ProcessCounters ParseProcessStatus(std::string_view text);  // /proc/self/status

// The LAN interface's MAC (lower-case hex pairs joined by ":"), or, when it
// is not found, that of the last interface that is up, not loopback and has
// a hardware address; empty when there is none.
std::string RouterMAC(const std::vector<core::HostInterface>& ifaces, const std::string& lanInterface);

// The processor architecture the daemon is built for ("arm64" on the router).
const char* BuildArch();

}  // namespace ferrolane::api

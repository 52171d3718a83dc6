// Readers of what the router's query scripts print, and the small text rules
// they share with the controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace ferrolane::system {

// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// The maximal runs of non-white-space characters.
std::vector<std::string_view> Fields(std::string_view s);

// A decimal integer: an optional sign, then digits, nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> ParseInt64(std::string_view s);

// "key=value" lines; fails on a line without "=" or with a value that is not
// an integer.
Result<core::TCPConnectionStats> ParseTCPConnectionStats(std::string_view output, const std::string& serverIP,
                                                        std::int64_t port);

// Neighbour table lines: address, then "dev" iface, "lladdr" mac, state last.
std::vector<core::RouterConnectedDevice> ParseRouterConnectedDevices(std::string_view output);

// Lease lines: time stamp, MAC, IP, host name ("*" for none).
std::vector<core::DHCPLease> ParseDHCPLeases(std::string_view output);

// Station lines: a MAC in colon form, then " %d dBm / %d dBm".
std::vector<core::WiFiClient> ParseWiFiClients(std::string_view output);

}  // namespace ferrolane::system

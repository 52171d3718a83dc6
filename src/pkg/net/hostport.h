// Addresses in "host:port" form, an IPv6 host (one holding a colon) in
// square brackets: "192.168.1.20:51234", "[fe80::1]:80".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "pkg/errors/error.h"

namespace ferrolane {

// Into a fixed buffer, for code that keeps off the heap (the relay); the
// snprintf result.
inline int FormatHostPort(char* out, std::size_t cap, const char* host, unsigned port) {
  return std::snprintf(out, cap, std::strchr(host, ':') != nullptr ? "[%s]:%u" : "%s:%u", host, port);
}

std::string JoinHostPort(const std::string& host, std::int64_t port);

// The inverse of JoinHostPort: host (without brackets) and port text.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport);

}  // namespace ferrolane

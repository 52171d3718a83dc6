// The tunnel probe: a SOCKS5 handshake with user name and password through an
// upstream proxy to a public HTTPS host, and a first TLS record through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/types.h"
#include "pkg/console/console.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace ferrolane::system {

// Resolved with the system resolver each time, so the hosts file can aim it
// elsewhere.
inline constexpr const char* kProbeHost = "www.baidu.com";

inline constexpr std::chrono::seconds kProbeConnectLimit{5};
inline constexpr std::chrono::seconds kProbeExchangeLimit{8};

struct ProbeLimits {
  std::chrono::nanoseconds connect = kProbeConnectLimit;
  std::chrono::nanoseconds exchange = kProbeExchangeLimit;  // one deadline for every read and write
};

// Resolves probeHost and runs testSocks5Connect for each of its IPv4
// addresses in turn; the first failure ends the probe.
Error ProbeTunnel(const Context& ctx, const core::ProxyConfig& proxy, const std::string& probeHost,
                  int targetPort, const ProbeLimits& limits = {}, const console::Printer& print = {});

// One probe through the proxy to targetIPv4:targetPort. Its progress lines
// ("[TestProxyAuth] ...") go to print, when given.
Error testSocks5Connect(const Context& ctx, const core::ProxyConfig& proxy, const std::string& targetIPv4,
                        int targetPort = 443, const ProbeLimits& limits = {}, const console::Printer& print = {});

}  // namespace ferrolane::system

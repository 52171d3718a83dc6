/*
 * Joins and splits host and port text; brackets mark off a host that has colons of its own, and
 * the port is not checked to be a number.
 */
#include "pkg/net/hostport.h"

namespace ferrolane {

std::string JoinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport) {
  auto fail = [&](const char* why) {
    return Result<std::pair<std::string, std::string>>{{}, Error::New("address " + hostport + ": " + why)};
  };
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // The last colon must directly follow the bracket: "[::1]:80" has them at 5 and 4, while in
    // "[::1]" the last colon, at 3, belongs to the host.
    if (close + 1 != colon) return fail(close + 1 == hostport.size() ? "missing port in address"
                                                                     : "too many colons in address");
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, colon);
    // Without brackets it is unclear where the host "::1" would end, so it is refused.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  return {{host, hostport.substr(colon + 1)}, {}};
}

}  // namespace ferrolane

// The relay's log lines: one per failed connection, query or association,
// at most one of a reason every 10 s (throttle.h), to standard error or
// syslog.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "relay/conn.h"
#include "relay/relay.h"

namespace ferrolane::relay {
namespace {

void AddrText(const sockaddr_storage& a, char* out, std::size_t cap) {
  socks5::Target t;
  if (socks5::TargetOf(a, t)) {
    socks5::FormatTarget(t, out, cap);
  } else {
    std::snprintf(out, cap, "?");
  }
}

}  // namespace

void Relay::Log(const Conn* c, const char* reason, int err) {
  LogLine(c->kind == Conn::kTcp ? c->cfd : -1, c->client, c->dst, reason, err, c->kind == Conn::kUdp ? "udp " : "dns query ");
}

// One line per failed connection: client, destination, reason; at most one
// of a reason every 10 s (see LogThrottle). The credentials never reach it.
void Relay::LogLine(int cfd, const sockaddr_storage& client, const socks5::Target& dst, const char* reason, int err,
                    const char* kind) {
  std::uint32_t left = 0;
  if (!throttle_.Allow(reason, now_, left)) return;
  char from[64] = "?", to[64] = "?", line[360];
  if (cfd >= 0) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(cfd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) AddrText(peer, from, sizeof from);
  } else {
    AddrText(client, from, sizeof from);
  }
  if (dst.atyp != 0) socks5::FormatTarget(dst, to, sizeof to);
  const char* what = cfd >= 0 ? "" : kind;
  int n = std::snprintf(line, sizeof line, "%s%s -> %s: %s", what, from, to, reason);
  if (n > 0 && err != 0 && static_cast<std::size_t>(n) < sizeof line) {
    n += std::snprintf(line + n, sizeof line - n, ": %s", std::strerror(err));
  }
  if (n > 0 && left > 0 && static_cast<std::size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - n, " (%u more left out)", left);
  }
  if (n > 0) Emit(line);
}

void Relay::Emit(const char* line) {
  if (o_.syslog) {
    ::syslog(LOG_WARNING, "%s", line);
    return;
  }
  char out[512];
  int n = std::snprintf(out, sizeof out, "ferrolane-relay[%s]: %s\n", o_.name, line);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) >= sizeof out) {  // cut short, but still a whole line
    n = sizeof out - 1;
    out[n - 1] = '\n';
  }
  (void)!::write(2, out, static_cast<std::size_t>(n));
}

}  // namespace ferrolane::relay

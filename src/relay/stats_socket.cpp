// The unix socket that answers the device's traffic figures (stats.h).
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "relay/conn.h"
#include "relay/relay.h"
#include "relay/stats.h"

namespace ferrolane::relay {

// The traffic figures, answered to whoever connects: a socket only its owner
// may use. A socket left at the path by an instance that did not end
// cleanly is replaced.
bool Relay::ListenStats(char* err, std::size_t cap) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(o_.stats) >= sizeof a.sun_path) {
    std::snprintf(err, cap, "%s: path too long for a socket", o_.stats);
    return false;
  }
  std::strcpy(a.sun_path, o_.stats);
  struct stat st{};
  if (::lstat(o_.stats, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(o_.stats);
  stats_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  mode_t old = ::umask(077);
  int rc = stats_ < 0 ? -1 : ::bind(stats_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::chmod(o_.stats, 0600) != 0 || ::listen(stats_, 16) != 0 || ::lstat(o_.stats, &st) != 0) {
    std::snprintf(err, cap, "%s: %s", o_.stats, std::strerror(errno));
    if (stats_ >= 0) ::close(stats_);
    stats_ = -1;
    return false;
  }
  statsIno_ = st.st_ino;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStatsTag;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, stats_, &ev);
  return true;
}

void Relay::AnswerStats() {
  for (;;) {
    int fd = ::accept4(stats_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    Stats s;
    s.bytesOut = bytesOut_;
    s.bytesIn = bytesIn_;
    s.connections = static_cast<std::uint64_t>(live_);
    s.udpAssociations = static_cast<std::uint64_t>(udp_);
    char line[160];
    std::size_t n = FormatStats(s, line, sizeof line);
    (void)!::send(fd, line, n, MSG_NOSIGNAL);  // a fresh socket's buffer takes a short line whole
    ::close(fd);
  }
}

}  // namespace ferrolane::relay

#include "relay/stats.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ferrolane::relay {
namespace {

std::int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::size_t FormatStats(const Stats& s, char* out, std::size_t cap) {
  int n = std::snprintf(out, cap,
                        "{\"bytes_out\":%" PRIu64 ",\"bytes_in\":%" PRIu64 ",\"connections\":%" PRIu64
                        ",\"udp_associations\":%" PRIu64 "}\n",
                        s.bytesOut, s.bytesIn, s.connections, s.udpAssociations);
  return n > 0 && static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : 0;
}

bool ParseStats(const char* text, std::size_t n, Stats& result) {
  Stats out;
  struct Key {
    const char* name;
    std::uint64_t* to;
    bool seen;
  } keys[] = {{"bytes_out", &out.bytesOut, false},
              {"bytes_in", &out.bytesIn, false},
              {"connections", &out.connections, false},
              {"udp_associations", &out.udpAssociations, false}};
  std::size_t i = 0;
  auto skip = [&] {
    while (i < n && Blank(text[i])) ++i;
  };
  skip();
  if (i >= n || text[i++] != '{') return false;
  for (;;) {
    skip();
    if (i >= n || text[i++] != '"') return false;
    std::size_t start = i;
    while (i < n && text[i] != '"') ++i;
    if (i >= n) return false;
    std::size_t len = i++ - start;
    Key* key = nullptr;
    for (Key& k : keys) {
      if (std::strlen(k.name) == len && std::memcmp(k.name, text + start, len) == 0) key = &k;
    }
    skip();
    if (i >= n || text[i++] != ':') return false;
    skip();
    if (i >= n || text[i] < '0' || text[i] > '9') return false;
    std::uint64_t v = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    if (key != nullptr) {
      if (key->seen) return false;
      *key->to = v;
      key->seen = true;
    }
    skip();
    if (i >= n) return false;
    if (text[i] == '}') {
      ++i;
      break;
    }
    if (text[i++] != ',') return false;
  }
  skip();
  if (i != n) return false;
  for (const Key& k : keys) {
    if (!k.seen) return false;
  }
  result = out;
  return true;
}

bool ReadStats(const char* path, int timeoutMs, Stats& out) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(a.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::int64_t deadline = NowMs() + timeoutMs;
  bool ok = false;
  int err = ETIMEDOUT;
  char buf[256];
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    err = errno;
  } else {
    for (;;) {
      std::int64_t left = deadline - NowMs();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) {
        ok = ParseStats(buf, got, out);
        err = EPROTO;
        break;
      }
      got += static_cast<std::size_t>(n);
      if (got == sizeof buf) {
        err = EPROTO;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) errno = err;
  return ok;
}

}  // namespace ferrolane::relay

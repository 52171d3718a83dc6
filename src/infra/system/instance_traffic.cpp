/*
 * Fetches an instance's traffic figures over a Unix stream socket and turns the JSON answer into
 * numbers. ReadInstanceTraffic connects, gathers bytes until the peer closes, and only then hands
 * them to ParseInstanceTraffic, because the close is what marks the answer as complete. One
 * deadline covers all the waiting, and the result is either all four figures or an error.
 */
#include "infra/system/instance_traffic.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "pkg/jsonx/jsonx.h"

namespace ferrolane::system {
namespace {

// The longest answer is about 140 bytes (four 20-digit figures).
constexpr std::size_t kMaxAnswer = 256;

Error Failed(const char* what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

}  // namespace

Result<core::InstanceTraffic> ParseInstanceTraffic(std::string_view answer) {
  // The order must match that of to[] below: index i names the member, its bit in seen and the
  // field it is stored in.
  static constexpr std::array<const char*, 4> kNames = {"bytes_out", "bytes_in", "connections", "udp_associations"};
  // The library keeps the last of a member given twice; a figure must not
  // depend on which one that is.
  bool twice = false;
  unsigned seen = 0;
  auto onEvent = [&](int depth, jsonx::json::parse_event_t event, jsonx::json& parsed) {
    // Depth 1 means a key of the outermost object; keys of nested objects are passed over. A
    // second "bytes_in" (i = 1) finds the bit of value 2 already in seen and sets twice.
    if (depth == 1 && event == jsonx::json::parse_event_t::key) {
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (parsed == kNames[i]) {
          twice = twice || (seen & (1u << i)) != 0;
          seen |= 1u << i;
        }
      }
    }
    return true;
  };
  const jsonx::json j = jsonx::json::parse(answer.begin(), answer.end(), onEvent, false);
  if (j.is_discarded() || !j.is_object()) return {{}, Error::New("malformed answer")};
  if (twice) return {{}, Error::New("a figure given twice")};
  core::InstanceTraffic t;
  std::uint64_t* to[] = {&t.BytesOut, &t.BytesIn, &t.Connections, &t.UDPAssociations};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto it = j.find(kNames[i]);
    if (it == j.end() || !it->is_number_unsigned()) {
      return {{}, Error::New(std::string("no figure \"") + kNames[i] + "\"")};
    }
    *to[i] = it->get<std::uint64_t>();
  }
  return {t, {}};
}

Result<core::InstanceTraffic> ReadInstanceTraffic(const std::string& path, std::chrono::milliseconds wait) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return {{}, Failed("connect", ENAMETOOLONG)};
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, Failed("socket", errno)};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Result<core::InstanceTraffic> out{{}, Error::New("no answer in time")};
  char buf[kMaxAnswer];
  std::size_t got = 0;
  // A listener whose queue is full refuses at once (EAGAIN): a busy
  // instance is not waited for.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    out.err = Failed("connect", errno);
  } else {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.9 ms left counts as none. The check also keeps negative
      // values from poll, which would take them as no time limit.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        out.err = Failed("poll", errno);
        break;
      }
      if (r == 0) break;
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        out.err = Failed("read", errno);
        break;
      }
      if (n == 0) {
        out = ParseInstanceTraffic(std::string_view(buf, got));
        break;
      }
      got += static_cast<std::size_t>(n);
      // A full buffer is an error even if the peer would close next, so the longest accepted
      // answer is 255 bytes. Another recv would have room for 0 bytes, and its result of 0 would
      // look like a close.
      if (got == sizeof buf) {
        out.err = Error::New("answer too long");
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace ferrolane::system

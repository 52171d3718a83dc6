// The bytes the front writes: an answer's status line, headers and body, and
// a socket address as the front reports it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

#include "api/http_util.h"

namespace ferrolane::api::front_internal {

// An answer on its way out: the head, followed by the body in the same
// string unless a cache shares it, in which case it is sent from there.
struct Outgoing {
  std::string bytes;
  std::shared_ptr<const std::string> shared;
  std::size_t Size() const { return bytes.size() + (shared ? shared->size() : 0); }
};

// The answer to send: Content-Length always, "Connection: close" when close;
// no body for a HEAD request.
Outgoing Serialize(const Writer& w, bool headRequest, bool close);

// Marks a serialized answer as the last one on its connection.
void MarkLast(Outgoing& o);

// The interim answer to "Expect: 100-continue".
inline constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The address and port of sa; IPv4-mapped IPv6 addresses as IPv4.
void PeerOf(const sockaddr_storage& sa, std::string& ip, int& port);

}  // namespace ferrolane::api::front_internal

// Serializing answers, and socket addresses as text.
#include "api/front_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ferrolane::api::front_internal {
namespace {

// Turns a handler's Writer into the bytes of an HTTP/1.1 answer, and a socket address into text
// and a port. Serialize builds the head and either appends the body or passes on the shared one.
// The workers call it with close false, so MarkLast can add the close header to bytes already
// built.
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

Outgoing Serialize(const Writer& w, bool headRequest, bool close) {
  const std::size_t length = w.Content().size();
  Outgoing o;
  std::string& out = o.bytes;
  out.reserve(160 + (w.sharedBody ? 0 : length));
  out += "HTTP/1.1 " + std::to_string(w.status) + " " + Reason(w.status) + "\r\n";
  for (const auto& [k, v] : w.headers) {
    // A handler's own values are dropped, as both headers are set below from the body's size and
    // close.
    if (k == "Content-Length" || k == "Connection") continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // A HEAD answer states the length too, though no body follows.
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headRequest && w.sharedBody) {
    o.shared = w.sharedBody;
  } else if (!headRequest) {
    out += w.body;
  }
  return o;
}

void MarkLast(Outgoing& o) {
  std::size_t headEnd = o.bytes.find("\r\n\r\n");
  // The first blank line ends the head, whatever the body holds. The + 2 steps past the last
  // header's own line end, so the new header lands before the blank line.
  if (headEnd != std::string::npos) o.bytes.insert(headEnd + 2, "Connection: close\r\n");
}

void PeerOf(const sockaddr_storage& sa, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    // The IPv4 address fills the last 4 of the 16 bytes, from index 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    }
    port = ntohs(in6.sin6_port);
  }
  ip = buf;
}

}  // namespace ferrolane::api::front_internal

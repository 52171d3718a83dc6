/*
 * Reads the few parts of a DNS message the relay needs and builds replies that hold no records. A
 * message from a TCP stream is first cut out by its two-byte length; a query is then examined
 * through its first question. QuestionEnd does the bounds checking for that question, and its 0
 * makes the callers refuse the name, assume 512 bytes or reply with the header alone. No state is
 * kept between calls.
 */
#include "relay/dns_wire.h"

#include <cstring>

namespace ferrolane::relay::dns {
namespace {

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Offset just past the first question, or 0 when it cannot be read.
// Questions carry no compression pointers in practice; one is refused.
std::size_t QuestionEnd(const std::uint8_t* msg, std::size_t len) {
  if (len < kHeader || U16(msg + 4) == 0) return 0;
  std::size_t at = kHeader;
  for (;;) {
    if (at >= len) return 0;
    std::uint8_t l = msg[at++];
    if (l == 0) break;
    // Label lengths stop at 63; a larger byte is a compression pointer or a reserved form.
    if (l > 63 || at + l > len) return 0;
    at += l;
  }
  // The name is followed by two bytes of type and two of class.
  return at + 4 <= len ? at + 4 : 0;
}

}  // namespace

Frame NextFrame(const std::uint8_t* data, std::size_t len, std::size_t maxMessage, std::size_t& msgLen) {
  if (len < 2) return Frame::kIncomplete;
  msgLen = U16(data);
  if (msgLen > maxMessage) return Frame::kOversize;
  return len - 2 >= msgLen ? Frame::kComplete : Frame::kIncomplete;
}

bool QueryName(const std::uint8_t* msg, std::size_t len, char* out, std::size_t cap) {
  if (cap == 0 || len < kHeader || (msg[2] & 0x80) != 0) return false;
  std::size_t end = QuestionEnd(msg, len);
  if (end == 0) return false;
  std::size_t n = 0;
  // No bounds checks are needed on msg, because QuestionEnd has already walked these same labels.
  for (std::size_t at = kHeader; msg[at] != 0; at += 1 + msg[at]) {
    if (n != 0) {
      if (n + 1 >= cap) return false;
      out[n++] = '.';
    }
    for (std::size_t i = 1; i <= msg[at]; ++i) {
      char c = static_cast<char>(msg[at + i]);
      // One byte stays free for the closing NUL.
      if (n + 1 >= cap) return false;
      out[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  out[n] = '\0';
  return true;
}

std::size_t UdpLimit(const std::uint8_t* msg, std::size_t len) {
  std::size_t at = QuestionEnd(msg, len);
  // The OPT record: an empty name, type 41, the payload size in its class.
  if (at == 0 || U16(msg + 10) == 0 || U16(msg + 6) != 0 || U16(msg + 8) != 0) return 512;
  if (at + 11 > len || msg[at] != 0 || U16(msg + at + 1) != 41) return 512;
  std::size_t size = U16(msg + at + 3);
  // A smaller advertised size counts as 512.
  return size < 512 ? 512 : size;
}

std::size_t Answer(const std::uint8_t* query, std::size_t len, std::uint8_t rcode, bool truncated,
                   std::uint8_t* out, std::size_t cap) {
  if (len < kHeader || cap < kHeader) return 0;
  std::size_t end = QuestionEnd(query, len);
  if (end > cap) end = 0;
  std::size_t n = end != 0 ? end : kHeader;
  std::memmove(out, query, n);
  // The mask 0x79 keeps the opcode and RD and clears the rest: 0x01 becomes 0x81, or 0x83 when
  // truncated.
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79) | (truncated ? 0x02 : 0));  // QR, opcode, RD
  out[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0F));                             // RA
  out[4] = 0;
  // Only the first question is copied, so the count is 1 even if the query claimed more.
  out[5] = end != 0 ? 1 : 0;
  std::memset(out + 6, 0, 6);
  return n;
}

}  // namespace ferrolane::relay::dns

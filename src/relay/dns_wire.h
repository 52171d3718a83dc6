// DNS message helpers for the relay: the two-byte length framing of DNS over
// TCP, the first question's name, and the short answers the relay makes up
// itself (SERVFAIL, truncated).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrolane::relay::dns {

inline constexpr std::size_t kHeader = 12;

enum class Frame : std::uint8_t {
  kIncomplete,  // more bytes needed
  kComplete,    // a message of msgLen bytes starts at data + 2
  kOversize,    // the announced length exceeds maxMessage
};

// Looks at the start of a DNS-over-TCP stream.
Frame NextFrame(const std::uint8_t* data, std::size_t len, std::size_t maxMessage, std::size_t& msgLen);

// The first question's name, lower-cased, without the trailing dot ("" for
// the root). False when the message is not a query with a readable question.
bool QueryName(const std::uint8_t* msg, std::size_t len, char* out, std::size_t cap);

// Largest UDP answer the client takes: its EDNS payload size, else 512.
std::size_t UdpLimit(const std::uint8_t* msg, std::size_t len);

// Writes an answer to the query made of its header and question, with the
// given response code and, when truncated, the TC flag; returns its length
// (at most len + kHeader, and never more than cap).
std::size_t Answer(const std::uint8_t* query, std::size_t len, std::uint8_t rcode, bool truncated,
                   std::uint8_t* out, std::size_t cap);

inline constexpr std::uint8_t kServFail = 2;

}  // namespace ferrolane::relay::dns

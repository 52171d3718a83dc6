// Text as the daemon's messages quote it, and the UTF-8 decoding behind it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrolane::text {

struct Rune {
  char32_t value;
  std::size_t size;  // bytes taken; an invalid byte is taken alone
  bool valid;
};

// The UTF-8 character at byte i (i < s.size()); U+FFFD and one byte when the
// bytes there are no valid encoding.
Rune DecodeRune(std::string_view s, std::size_t i);

// s in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (invalid UTF-8 bytes as \xNN).
std::string Quote(std::string_view s);

}  // namespace ferrolane::text

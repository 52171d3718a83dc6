/*
 * Quotes text for messages in two layers: a strict UTF-8 decoder that takes one character at a
 * time, and a loop that copies or escapes each one. The decoder reports a size of at least one,
 * which is what moves the loop to its end. Its valid flag separates a bad byte from a real U+FFFD
 * in the text, which is copied as it is.
 */
#include "pkg/text/quote.h"

#include <cstdio>

namespace ferrolane::text {
namespace {

// Close to the set of characters that are shown as they are rather than escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  // The mask finds the last two code points of each plane, for example 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Tests the bound before it reads, so a sequence cut off by the end of s counts as invalid.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII. C3 A9 gives 3 << 6 | 0x29 =
  // 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates, which UTF-8 does not allow.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return {0xFFFD, 1, false};
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i += 1;
      continue;
    }
    char32_t v = r.value;
    switch (v) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(v)) {
          out.append(s.substr(i, r.size));
        } else {
          char buf[16];
          if (v < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(v));
          } else if (v < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(v));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(v));
          }
          out += buf;
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace ferrolane::text

// Shape checks for the signing headers.
#pragma once

#include <string_view>

namespace ferrolane::testing {

// 36 lower-case hex digits and hyphens, version 4, RFC 4122 variant.
inline bool IsV4UUID(std::string_view s) {
  constexpr std::string_view shape = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    switch (shape[i]) {
      case 'x': if (!hex) return false; break;
      case 'v': if (c != '8' && c != '9' && c != 'a' && c != 'b') return false; break;
      default: if (c != shape[i]) return false;
    }
  }
  return true;
}

// A decimal number of n digits without a leading zero.
inline bool IsDecimal(std::string_view s, std::size_t n) {
  if (s.size() != n || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace ferrolane::testing

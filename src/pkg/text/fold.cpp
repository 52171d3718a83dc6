/*
 * Compares two byte strings with only A-Z folded to a-z, so the bytes of non-ASCII characters must
 * match exactly.
 */
#include "pkg/text/fold.h"

namespace ferrolane::text {
namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace ferrolane::text

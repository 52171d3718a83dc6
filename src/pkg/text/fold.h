// Comparisons of protocol words (header names, JSON member names, log
// levels), where only ASCII letters fold.
#pragma once

#include <string_view>

namespace ferrolane::text {

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ferrolane::text

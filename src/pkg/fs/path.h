// Lexical handling of slash-separated paths; nothing here touches the file
// system.
#pragma once

#include <string>
#include <string_view>

namespace ferrolane::fs {

// No doubled slashes, no "." elements, ".." folded where it can be; "" is ".".
std::string CleanPath(std::string_view p);
// All but the last element, cleaned: "/a/b" is "/a", "b" is ".", "/b" is "/".
std::string DirOf(std::string_view p);
// The last element after trailing slashes: "/a/b/" is "b", "" is ".".
std::string BaseOf(std::string_view p);
// a and b joined by one slash and cleaned; an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace ferrolane::fs

// JSON writing and reading rules shared by the state file, the control-centre
// client and the local API.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ferrolane::jsonx {

using json = nlohmann::json;                  // maps: keys in ascending byte order
using ordered_json = nlohmann::ordered_json;  // records: members in declaration order

// Writes a value as JSON. indent < 0 gives the compact form (no blanks between
// tokens); otherwise each member on its own line, indent blanks per level and
// a blank after each colon. In strings "<", ">" and "&" are written as
// \u003c, \u003e, \u0026 and U+2028, U+2029 as \u2028, \u2029; invalid UTF-8
// bytes become U+FFFD. No line feed is added at the end.
std::string Marshal(const json& v, int indent = -1);
std::string Marshal(const ordered_json& v, int indent = -1);

// Looks up an object member by name, preferring an exact match and otherwise
// taking the first member whose name matches without regard to ASCII letter
// case. Returns nullptr when the value is no object or has no such member.
const json* FindMember(const json& obj, std::string_view name);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace ferrolane::jsonx

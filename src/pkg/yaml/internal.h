// Pieces shared by the YAML reader, writer, tree comparison and scalar rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/yaml/yaml.h"

namespace ferrolane::yaml::internal {

constexpr const char* kCoreTagPrefix = "tag:yaml.org,2002:";

// Which scalar styles can carry a text unchanged (syntax only; whether a
// plain scalar would resolve to something other than a string is separate).
struct ScalarTraits {
  bool validUTF8 = true;
  bool plainBlock = true;
  bool plainFlow = true;
  bool singleQuoted = true;
  bool block = true;  // literal or folded
  bool lineBreaks = false;
};
ScalarTraits Analyze(std::string_view text);

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes are not valid UTF-8 (overlongs and surrogates included).
int DecodeUTF8(std::string_view text, size_t i, std::uint32_t* cp);

// Characters a YAML reader takes as they are (tab and line breaks excluded).
bool Printable(std::uint32_t cp);

Resolved ResolvePlain(std::string_view text);

// Writer spellings: text in double quotes (escapes for what is not
// printable) or single quotes, and a node's anchor and tag as written before
// it ("&a !!str"; "" when it has neither).
std::string DoubleQuoted(std::string_view s);
std::string SingleQuoted(std::string_view s);
std::string Props(const Node& n);

}  // namespace ferrolane::yaml::internal

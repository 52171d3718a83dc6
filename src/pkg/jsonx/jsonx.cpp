/*
 * Turns JSON values into text that can also stand inside HTML, finds object members and repairs
 * UTF-8. Both Marshal overloads share one template, which dumps the value and then escapes the
 * finished text.
 */
#include "pkg/jsonx/jsonx.h"

#include <cctype>
#include "pkg/text/fold.h"

namespace ferrolane::jsonx {
namespace {

using text::EqualFold;

// The dumped text only holds "<", ">", "&" and the two separators inside
// strings, so they can be replaced over the whole text.
std::string EscapeHTMLChars(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the separator's other two bytes: U+2028 is E2 80 A8 and U+2029 is E2 80 A9.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string MarshalImpl(const J& v, int indent) {
  // The replace handler keeps dump from throwing on invalid UTF-8; other non-ASCII text stays
  // unescaped.
  return EscapeHTMLChars(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string Marshal(const json& v, int indent) { return MarshalImpl(v, indent); }
std::string Marshal(const ordered_json& v, int indent) { return MarshalImpl(v, indent); }

const json* FindMember(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  // Keys come in byte order, so a search for "id" finds "ID" before "Id". The returned pointer
  // leads into obj.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), name)) return &*i;
  }
  return nullptr;
}

std::string ValidUTF8(std::string_view s) {
  // Round-trip through the serializer's replacing error handler.
  std::string quoted = json(std::string(s)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // Parsing removes the quotes and escapes that dump added.
  return json::parse(quoted).get<std::string>();
}

}  // namespace ferrolane::jsonx

// How the writer spells what a scalar or node carries: double- and
// single-quoted text, tags, and the properties (anchor, tag) before a node.
#include <cstdio>
#include <string>

#include "pkg/yaml/internal.h"

namespace ferrolane::yaml::internal {
namespace {

bool TagByteOK(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~/:@&=+$;").find(c) != std::string_view::npos;
}

// Works byte by byte, so a multi-byte character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". A '%' already in the tag is not in the allowed set and becomes "%25".
std::string PercentEncode(std::string_view s, bool allowBang) {
  std::string out;
  for (char c : s) {
    if (TagByteOK(c) || (allowBang && c == '!')) {
      out += c;
    } else {
      char buf[4];
      // The cast keeps a byte above 0x7F from being sign-extended, which would print more than two
      // digits and be cut off by buf.
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

// Picks the shortest spelling that reads back as the same tag: "!!" for the core prefix, "!local"
// for a local tag, and the verbatim "!<...>" for the rest.
std::string TagText(const std::string& tag) {
  std::string_view core = kCoreTagPrefix;
  if (tag.starts_with(core) && tag.size() > core.size()) {
    return "!!" + PercentEncode(std::string_view(tag).substr(core.size()), false);
  }
  if (tag == "!") return "!";
  // A second '!' would make the start read as a tag handle, so "!a!b" goes out verbatim as
  // "!<!a!b>".
  if (tag.size() > 1 && tag[0] == '!' && tag.find('!', 1) == std::string::npos) {
    return "!" + PercentEncode(std::string_view(tag).substr(1), false);
  }
  return "!<" + PercentEncode(tag, true) + ">";
}

}  // namespace

std::string Props(const Node& n) {
  std::string p;
  if (!n.anchor.empty()) p = "&" + n.anchor;
  if (!n.tag.empty()) {
    if (!p.empty()) p += ' ';
    p += TagText(n.tag);
  }
  return p;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    int n = DecodeUTF8(s, i, &cp);
    if (n == 0) {  // checked by the caller; keep the byte visible
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, n));
        } else {
          char buf[12];
          if (cp <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02X", cp);
          } else if (cp <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04X", cp);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08X", cp);
          }
          out += buf;
        }
    }
    i += n;
  }
  return out + "\"";
}

// Doubling the quote is the only escape this style has: "it's" becomes 'it''s'. Text with control
// characters or line breaks must not come here; Analyze clears singleQuoted for it.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace ferrolane::yaml::internal

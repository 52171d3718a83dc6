// Scalar rules: how a plain scalar resolves, how numbers and booleans read,
// and which styles can carry a given text.
#include <charconv>
#include <cmath>
#include <string>

#include "pkg/yaml/yaml.h"
#include "pkg/yaml/internal.h"

namespace ferrolane::yaml {
namespace internal {

// Decodes the character at s[i] and returns its length in bytes, or 0 when it is malformed,
// leaving *cp unset. The caller must keep i below s.size(). For C3 A9 the lead byte gives 3, and 3
// << 6 | 0x29 is 0xE9.
int DecodeUTF8(std::string_view s, size_t i, std::uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int len;
  std::uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this also keeps the loop below from
  // reading past it.
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point each length may carry, indexed by length. It refuses overlong forms:
  // C0 80 decodes to 0, below the 0x80 a two-byte form needs. Surrogates are refused too.
  static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Tab and line feed count as not printable here, so Analyze and DoubleQuoted deal with them before
// asking.
bool Printable(std::uint32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c == 0x2028 || c == 0x2029) return false;  // read as line breaks
  if (c >= 0xA0 && c <= 0xD7FF) return true;
  // U+FEFF is left out because a reader can take it for a byte order mark.
  if (c >= 0xE000 && c <= 0xFFFD) return c != 0xFEFF;
  return c >= 0x10000 && c <= 0x10FFFF;
}

// One pass over the text records what occurs in it, then the lines after the loop strike out each
// style that could not carry it. Styles are only ever switched off there, so the order of those
// lines does not matter.
ScalarTraits Analyze(std::string_view s) {
  ScalarTraits t;
  if (s.empty()) {
    t.plainBlock = t.plainFlow = false;
    t.block = false;
    return t;
  }
  bool flowInd = false, blockInd = false, special = false, tabs = false;
  bool spaceBreak = false, breakSpace = false;
  // At the start of a line these can read as document markers.
  if (s.starts_with("---") || s.starts_with("...")) flowInd = blockInd = true;
  auto blankOrEnd = [&](size_t k) { return k >= s.size() || s[k] == ' ' || s[k] == '\t' || s[k] == '\n'; };
  char prev = '\n';  // the start of the text counts as after a break
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    int n = DecodeUTF8(s, i, &cp);
    if (n == 0) return ScalarTraits{false, false, false, false, false, false};
    // Any multi-byte character is represented by 'x', which matches no indicator and no blank in
    // the tests below.
    char c = n == 1 ? static_cast<char>(cp) : 'x';
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos && n == 1) {
        flowInd = blockInd = true;
      } else if (c == '?' || c == ':') {
        flowInd = true;
        // A leading '?' or ':' is an indicator in block context only before a blank: "?a" may stay
        // plain there, "? a" may not.
        if (blankOrEnd(1)) blockInd = true;
      } else if (c == '-' && blankOrEnd(1)) {
        flowInd = blockInd = true;
      }
    } else if (n == 1) {
      if (std::string_view(",?[]{}").find(c) != std::string_view::npos) flowInd = true;
      if (c == ':') {
        flowInd = true;
        // "a:b" is one scalar in block context, while "a: b" would read as a mapping pair.
        if (blankOrEnd(i + 1)) blockInd = true;
      }
      // '#' opens a comment only after a blank, so "a#b" stays plain and "a #b" does not.
      if (c == '#' && (prev == ' ' || prev == '\t' || prev == '\n')) flowInd = blockInd = true;
    }
    if (cp == '\n') {
      t.lineBreaks = true;
      if (prev == ' ') spaceBreak = true;
    } else if (cp == '\t') {
      tabs = true;
    } else if (!Printable(cp)) {
      special = true;
    }
    // A space after a break would be lost when quoted lines are folded. The i > 0 test leaves out
    // a leading space, which single quotes can carry, since prev starts as a break.
    if (cp == ' ' && prev == '\n' && i > 0) breakSpace = true;
    prev = c;
    i += n;
  }
  bool leadingBlank = s.front() == ' ' || s.front() == '\n' || s.front() == '\t';
  bool trailingSpace = s.back() == ' ' || s.back() == '\t';
  bool trailingBreak = s.back() == '\n';
  if (leadingBlank || trailingSpace || trailingBreak) t.plainBlock = t.plainFlow = false;
  if (trailingSpace) t.block = false;
  if (breakSpace) t.plainBlock = t.plainFlow = t.singleQuoted = false;
  // A tab rules out plain and single quotes but not a literal block; the next line strikes that
  // out only for the other two cases.
  if (spaceBreak || tabs || special) t.plainBlock = t.plainFlow = t.singleQuoted = false;
  if (spaceBreak || special) t.block = false;
  if (t.lineBreaks) t.plainBlock = t.plainFlow = t.singleQuoted = false;
  if (flowInd) t.plainFlow = false;
  if (blockInd) t.plainBlock = false;
  return t;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view StripSign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// Underscores pass as digit separators. Empty text fails, so a prefix without digits is not a
// number.
bool AllOf(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c) && c != '_') return false;
  }
  return true;
}

// Any integer form a YAML 1.1 or 1.2 reader knows, sexagesimal included.
bool LooksInt(std::string_view s) {
  s = StripSign(s);
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0') {
    std::string_view rest = s.substr(2);
    if (s[1] == 'x') return AllOf(rest, IsHex);
    if (s[1] == 'o') return AllOf(rest, [](char c) { return c >= '0' && c <= '7'; });
    if (s[1] == 'b') return AllOf(rest, [](char c) { return c == '0' || c == '1'; });
  }
  if (!IsDigit(s[0])) return false;
  size_t i = 0;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  if (i == s.size()) return true;
  // Base 60: 1:20, 190:20:30.
  while (i < s.size() && s[i] == ':') {
    size_t j = i + 1, digits = 0;
    while (j < s.size() && IsDigit(s[j])) j++, digits++;
    // Each group after a colon has one or two digits: "12:30:45" passes, "1:200" does not.
    if (digits < 1 || digits > 2) return false;
    i = j;
  }
  return i == s.size();
}

// Accepts a number only with a point or an exponent, so "12" is left to LooksInt. "1e3" and
// "1:20.5" pass; "1.2.3" stops at its second point and fails.
bool LooksFloat(std::string_view s) {
  std::string_view body = StripSign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (body == ".nan" || body == ".NaN" || body == ".NAN") return true;
  size_t i = 0;
  bool digits = false, dot = false, exp = false;
  while (i < body.size() && (IsDigit(body[i]) || body[i] == '_')) digits |= IsDigit(body[i]), i++;
  while (digits && i < body.size() && body[i] == ':') {  // base 60 with a fraction
    i++;
    size_t n = 0;
    while (i < body.size() && IsDigit(body[i])) i++, n++;
    if (n < 1 || n > 2) return false;
  }
  if (i < body.size() && body[i] == '.') {
    dot = true;
    i++;
    while (i < body.size() && (IsDigit(body[i]) || body[i] == '_')) digits |= IsDigit(body[i]), i++;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    if (!digits) return false;
    exp = true;
    i++;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) i++;
    size_t n = 0;
    while (i < body.size() && IsDigit(body[i])) i++, n++;
    if (n == 0) return false;
  }
  if (i != body.size()) return false;
  // A lone "." counts as a float although it has no digit.
  return (dot || exp) && (digits || (dot && body.size() == 1));
}

// Looks at the opening only, as in "2024-01-15", and does not check that the date exists.
bool LooksTimestamp(std::string_view s) {
  return s.size() >= 8 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) && s[4] == '-' &&
         IsDigit(s[5]);
}

}  // namespace

Resolved ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Resolved::Null;
  // The legacy words count here, so "yes", "no" and even "n" resolve as booleans.
  if (ParseBool(s, true)) return Resolved::Bool;
  if (s == "<<") return Resolved::Merge;
  if (s == "=") return Resolved::Other;  // the YAML 1.1 value key
  char c = s[0];
  // Every form tested below begins with a digit, a sign or a point, so other text is settled as a
  // string at once.
  if (!(IsDigit(c) || c == '-' || c == '+' || c == '.')) return Resolved::Str;
  if (LooksInt(s)) return Resolved::Int;
  if (LooksFloat(s)) return Resolved::Float;
  if (LooksTimestamp(s)) return Resolved::Timestamp;
  return Resolved::Str;
}

}  // namespace internal

// Only the listed capitalisations match: "Yes" is a legacy word, "yEs" is nothing. nullopt means
// the text is no boolean, which differs from false.
std::optional<bool> ParseBool(std::string_view s, bool legacyWords) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (!legacyWords) return std::nullopt;
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// A leading zero alone does not change the base, so "010" is ten. Base 60 text such as "1:20"
// gives nullopt, although ResolvePlain calls it Int.
std::optional<std::int64_t> ParseInt(std::string_view s, bool* overflow) {
  if (overflow) *overflow = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  unsigned __int128 v = 0;
  // The limit is on the magnitude, and the negative side reaches one further: 9223372036854775808
  // fits only with a minus sign.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  int digits = 0;
  bool tooBig = false;
  for (char c : s) {
    if (c == '_' && digits > 0) continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Letters are read as hex digits in every base and refused here: 'a' is 10, too large for
    // decimal.
    if (d >= base) return std::nullopt;
    digits++;
    // Once past the limit v is no longer updated, so it cannot wrap. The scan goes on, so that a
    // bad character later still makes the text "not an integer" rather than an overflow.
    if (!tooBig) {
      v = v * base + d;
      if (v > limit) tooBig = true;
    }
  }
  if (digits == 0) return std::nullopt;
  if (tooBig) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  // INT64_MIN is returned directly because its magnitude has no positive int64 to negate.
  if (neg) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string clean;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    // from_chars takes no leading '+', so the sign is removed here and applied at the end.
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return neg ? -HUGE_VAL : HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  for (char c : s) {
    if (c != '_') clean += c;
  }
  // Base 60 floats such as "1:20.5" are recognised by LooksFloat but not converted here.
  if (clean.empty() || clean.find(':') != std::string::npos) return std::nullopt;
  if (clean[0] == '.') clean.insert(clean.begin(), '0');
  double v = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  // The whole text must be consumed, so "1.5x" fails; so does a value out of range, such as
  // "1e400".
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  return neg ? -v : v;
}

Resolved Resolve(const Node& n) {
  if (n.kind != Kind::Scalar) return Resolved::Other;
  if (!n.tag.empty()) {
    // The bare "!" tag makes the scalar a string whatever its text, so a plain 12 under it is not
    // an integer.
    if (n.tag == "!") return Resolved::Str;
    std::string_view t = n.tag;
    if (!t.starts_with(internal::kCoreTagPrefix)) return Resolved::Other;
    t.remove_prefix(std::string_view(internal::kCoreTagPrefix).size());
    // A core tag is taken at its word; the value is not checked against it.
    if (t == "null") return Resolved::Null;
    if (t == "bool") return Resolved::Bool;
    if (t == "int") return Resolved::Int;
    if (t == "float") return Resolved::Float;
    if (t == "str") return Resolved::Str;
    if (t == "timestamp") return Resolved::Timestamp;
    if (t == "merge") return Resolved::Merge;
    return Resolved::Other;
  }
  // Only plain text is open to interpretation: a quoted "true" is a string.
  if (n.style != Style::Plain) return Resolved::Str;
  return internal::ResolvePlain(n.value);
}

Style TextStyle(std::string_view text) {
  if (text.empty()) return Style::DoubleQuoted;
  internal::ScalarTraits t = internal::Analyze(text);
  if (!t.validUTF8) return Style::DoubleQuoted;
  // A literal block cannot carry a space before a break or at the end, so "a\nb" goes literal and
  // "a \nb" gets double quotes.
  if (t.lineBreaks) return t.block ? Style::Literal : Style::DoubleQuoted;
  // Text that would read back as another type keeps double quotes, so that
  // it stands out; other text that cannot be plain takes single quotes when
  // they can carry it.
  if (internal::ResolvePlain(text) != Resolved::Str) return Style::DoubleQuoted;
  // The choice is for block context: "a,b" gives Plain here. "a: b" gets single quotes, and "a\tb"
  // with a real tab gets double.
  if (t.plainBlock) return Style::Plain;
  return t.singleQuoted ? Style::SingleQuoted : Style::DoubleQuoted;
}

}  // namespace ferrolane::yaml

/*
 * Registers typed command-line options and fills their targets from an argument list. Each
 * registering method stores the default in its target and appends a record with an untyped
 * pointer; Parse looks a name up with find and hands the text to set, which casts that pointer
 * back by the record's kind. Values are stored as they are met, so when Parse fails, flags handled
 * earlier in the list have already changed their targets.
 */
#include "pkg/flags/flags.h"

#include <algorithm>
#include <limits>

#include "pkg/text/quote.h"

namespace ferrolane::flags {
namespace {

// Decimal with an optional sign; the error text is empty on success.
std::string ParseInt(const std::string& s, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // An empty string or a lone sign has no digits to read.
  if (i == s.size()) return "parse error";
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t v = 0;
  // Overflow is only noted while the loop runs on, so a bad character further along still gives
  // "parse error" instead of the range message.
  bool overflow = false;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return "parse error";
    int d = s[i] - '0';
    // The test comes before the multiplication because signed overflow is undefined. With v at
    // -922337203685477580, a digit 8 gives a bound of the same value and reaches the minimum
    // exactly; a digit 9 gives -922337203685477579, so v lies below it.
    if (v < (kMin + d) / 10) {
      overflow = true;
    } else {
      v = v * 10 - d;
    }
  }
  // The minimum has no positive counterpart: it is valid only after a minus sign, and negating it
  // below would overflow.
  if (overflow || (!neg && v == kMin)) return "value out of range";
  out = neg ? v : -v;
  return "";
}

// Other spellings such as "tRUE" or "yes" fail, and out then keeps its value.
std::string ParseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      out = true;
      return "";
    }
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      out = false;
      return "";
    }
  }
  return "parse error";
}

}  // namespace

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // The default may be moved away here only because the target already has its copy.
  flags_.push_back({std::move(name), Kind::kString, std::move(usage), std::move(def), target});
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kInt, std::move(usage), std::to_string(def), target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kBool, std::move(usage), def ? "true" : "false", target});
}

// Searches in registration order, so the first of two flags with the same name wins. The pointer
// leads into flags_ and a later registration may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::set(const Flag& f, const std::string& value) const {
  if (f.kind == Kind::kString) {
    *static_cast<std::string*>(f.target) = value;
    return "";
  }
  if (f.kind == Kind::kBool) {
    bool b = false;
    std::string err = ParseBool(value, b);
    // A rejected value leaves the target with what it held before.
    if (err.empty()) *static_cast<bool*>(f.target) = b;
    return err;
  }
  std::int64_t v = 0;
  std::string err = ParseInt(value, v);
  if (err.empty()) *static_cast<std::int64_t*>(f.target) = v;
  return err;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument and ends the flags, as does an empty string.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps over "--" so that it does not show up in Args.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::kError, "bad flag syntax: " + s};
    }
    ++i;
    std::string value;
    bool hasValue = false;
    // The first "=" splits, so "-a=b=c" sets a to "b=c", and "-a=" gives an empty value without
    // taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Help is checked after the lookup, so a program can register its own "h" or "help".
      if (name == "help" || name == "h") return {ParseStatus::kHelp, ""};
      return {ParseStatus::kError, "flag provided but not defined: -" + name};
    }
    if (!hasValue && f->kind == Kind::kBool) {
      value = "true";
      hasValue = true;
    }
    if (!hasValue) {
      if (i == args.size()) return {ParseStatus::kError, "flag needs an argument: -" + name};
      // Whatever comes next is the value, even with a leading dash: "-n -5" passes "-5".
      value = args[i++];
    }
    if (std::string err = set(*f, value); !err.empty()) {
      return {ParseStatus::kError, "invalid value " + text::Quote(value) + " for flag -" + name + ": " + err};
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Pointers are sorted, not the records, so the order that find depends on stays as it is.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kInt) out += " int";
    out += "\n    \t" + f->usage;
    if (f->kind == Kind::kString && !f->def.empty()) out += " (default " + text::Quote(f->def) + ")";
    if (f->kind == Kind::kInt && f->def != "0") out += " (default " + f->def + ")";
    if (f->kind == Kind::kBool && f->def == "true") out += " (default true)";
    out += '\n';
  }
  return out;
}

}  // namespace ferrolane::flags

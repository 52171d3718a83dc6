// Command-line flags in the single-dash style: "-name value", "-name=value",
// with "--" accepted in place of "-". Parsing stops at "--" or at the first
// argument that is not a flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrolane::flags {

enum class ParseStatus {
  kOk,
  kHelp,   // "-h" or "-help" was given
  kError,  // the message says what was wrong
};

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string message;
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The targets are set to their defaults at once and must outlive Parse.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  // A switch: "-name" alone sets it; "-name=false" clears it. It never takes
  // the next argument as its value.
  void Bool(bool* target, std::string name, bool def, std::string usage);

  // args excludes the program name.
  ParseResult Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag, sorted by name, each with
  // its type, help text and default.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string def;  // default as text
    void* target;
  };

  const Flag* find(const std::string& name) const;
  std::string set(const Flag& f, const std::string& value) const;  // error text, empty on success

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ferrolane::flags

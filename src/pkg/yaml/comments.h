// The YAML reader's first pass: libyaml drops comments, so they are found in
// the gaps between its tokens. Also what both passes share: libyaml's marks
// and errors as text, and the map from its character indices to bytes.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace ferrolane::yaml::internal {

// Far beyond any configuration file; bounds the recursion of the writer and
// of the tree walks.
constexpr size_t kMaxDepth = 512;

struct Comment {
  size_t index = 0;  // character index of '#', or of the line start for a blank line
  size_t line = 0;
  size_t column = 0;
  std::string text;
  bool blank = false;
  bool trailing = false;  // something else stands before it on its line
};

inline std::string Mark(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

inline std::string ParserError(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return "out of memory";
  std::string problem = p.problem ? p.problem : "unknown error";
  if (p.error == YAML_READER_ERROR) {
    return "byte " + std::to_string(p.problem_offset) + ": " + problem;
  }
  std::string msg = Mark(p.problem_mark) + ": " + problem;
  if (p.context) msg += " (" + std::string(p.context) + " at " + Mark(p.context_mark) + ")";
  return msg;
}

// Maps libyaml's character indices to byte offsets, moving either way.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  size_t ByteAt(size_t charIndex) {
    while (char_ < charIndex && byte_ < s_.size()) {
      byte_ += Width(static_cast<unsigned char>(s_[byte_]));
      if (byte_ > s_.size()) byte_ = s_.size();
      char_++;
    }
    while (char_ > charIndex && byte_ > 0) {
      byte_--;
      while (byte_ > 0 && (static_cast<unsigned char>(s_[byte_]) & 0xC0) == 0x80) byte_--;
      char_--;
    }
    return byte_;
  }
  static size_t Width(unsigned char c) { return c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4; }

 private:
  std::string_view s_;
  size_t char_ = 0, byte_ = 0;
};

// Every comment and blank line of text, in order. *tooDeep is set when the
// text nests deeper than kMaxDepth: the error then ends the reading at once.
Result<std::vector<Comment>> ScanComments(std::string_view text, bool* tooDeep);

}  // namespace ferrolane::yaml::internal

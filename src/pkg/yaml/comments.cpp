// YAML reader, first pass: comments and blank lines from the gaps between
// libyaml's tokens and after block scalar headers.
#include "pkg/yaml/comments.h"

namespace ferrolane::yaml::internal {
namespace {

// Length of the line break at s[b], or 0.
size_t BreakAt(std::string_view s, size_t b) {
  // Positions past the end read as 0, which matches no break, so a sequence cut short is not taken
  // for one.
  auto u = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (u(b) == '\n') return 1;
  if (u(b) == '\r') return u(b + 1) == '\n' ? 2 : 1;
  if (u(b) == 0xC2 && u(b + 1) == 0x85) return 2;
  if (u(b) == 0xE2 && u(b + 1) == 0x80 && (u(b + 2) == 0xA8 || u(b + 2) == 0xA9)) return 3;
  return 0;
}

bool IsBOM(std::string_view s, size_t b) { return s.substr(b, 3) == "\xEF\xBB\xBF"; }

// Pass one: libyaml's scanner skips comments between tokens, so the gaps
// between tokens hold exactly the comments, blank lines and white space.
class CommentScanner {
 public:
  explicit CommentScanner(std::string_view text) : text_(text), cur_(text) {}

  bool tooDeep = false;

  Result<std::vector<Comment>> Run() {
    yaml_parser_t p;
    if (!yaml_parser_initialize(&p)) return {{}, Error::New("out of memory")};
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    // Fixes the encoding instead of letting libyaml detect it, since Cursor counts characters as
    // UTF-8.
    yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
    yaml_mark_t last{};
    Error err;
    size_t depth = 0;
    for (;;) {
      yaml_token_t t;
      if (!yaml_parser_scan(&p, &t)) {
        // The message is made from p, so it has to be built before the parser is deleted.
        err = Error::New(ParserError(p));
        break;
      }
      // Some tokens are empty or start where another one did; they leave no gap.
      if (t.start_mark.index > last.index) Gap(last, t.start_mark);
      if (t.type == YAML_SCALAR_TOKEN &&
          (t.data.scalar.style == YAML_LITERAL_SCALAR_STYLE || t.data.scalar.style == YAML_FOLDED_SCALAR_STYLE)) {
        // A header comment lies inside the scalar's own token, where no gap would show it. Gap has
        // already run, so the comments stay in text order.
        Header(t.start_mark);
      }
      // Moves forward only, so no gap is scanned twice.
      if (t.end_mark.index > last.index) last = t.end_mark;
      switch (t.type) {
        case YAML_FLOW_SEQUENCE_START_TOKEN:
        case YAML_FLOW_MAPPING_START_TOKEN:
        case YAML_BLOCK_SEQUENCE_START_TOKEN:
        case YAML_BLOCK_MAPPING_START_TOKEN:
          depth++;
          break;
        case YAML_FLOW_SEQUENCE_END_TOKEN:
        case YAML_FLOW_MAPPING_END_TOKEN:
        case YAML_BLOCK_END_TOKEN:
          if (depth > 0) depth--;
          break;
        default:
          break;
      }
      bool end = t.type == YAML_STREAM_END_TOKEN;
      if (depth > kMaxDepth) {
        // libyaml's scanner slows down with every open flow level; stop early.
        err = Error::New(Mark(t.start_mark) + ": nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        tooDeep = true;
        end = true;
      }
      yaml_token_delete(&t);
      if (end) break;
    }
    yaml_parser_delete(&p);
    // On an error the comments found so far are dropped.
    if (err) return {{}, err};
    return {std::move(out_), {}};
  }

 private:
  bool Trailing(size_t b) const {
    while (b > 0) {
      char c = text_[b - 1];
      if (c == '\n' || c == '\r') return false;
      // The first three bytes do not count when they are a byte order mark, so a comment right
      // after it is not trailing.
      if (c != ' ' && c != '\t' && !(b <= 3 && IsBOM(text_, 0))) return true;
      b--;
    }
    return false;
  }

  // Reads a comment starting at byte b up to the line break; returns the end.
  size_t Take(size_t b, size_t end, size_t index, size_t line, size_t column, size_t* chars) {
    size_t start = b;
    *chars = 0;
    while (b < end && BreakAt(text_, b) == 0) {
      b += Cursor::Width(static_cast<unsigned char>(text_[b]));
      ++*chars;
    }
    // Width goes by the lead byte alone and can step past end when a character is cut short.
    if (b > end) b = end;
    Comment c;
    c.index = index;
    c.line = line;
    c.column = column;
    c.text = std::string(text_.substr(start, b - start));
    c.trailing = Trailing(start);
    out_.push_back(std::move(c));
    return b;
  }

  // Walks the gap by bytes while index, line and col count along in characters, the unit of
  // libyaml's marks. After "a: 1" a gap of two line feeds gives one blank record: the first break
  // ends the token's own line, where wholeLine is false, and the second ends an empty one.
  void Gap(const yaml_mark_t& from, const yaml_mark_t& to) {
    size_t b = cur_.ByteAt(from.index);
    size_t end = cur_.ByteAt(to.index);
    size_t index = from.index, line = from.line, col = from.column;
    bool wholeLine = col == 0, blank = true;
    size_t lineStart = index;
    while (b < end) {
      if (text_[b] == '#') {
        size_t n;
        b = Take(b, end, index, line, col, &n);
        index += n;
        col += n;
        blank = false;
        continue;
      }
      if (size_t br = BreakAt(text_, b)) {
        // Recorded only at a break, so the indentation in front of a token is not taken for a
        // blank line.
        if (wholeLine && blank) {
          Comment c;
          c.index = lineStart;
          c.line = line;
          c.blank = true;
          out_.push_back(std::move(c));
        }
        b += br;
        index += br == 2 && text_[b - 2] == '\r' ? 2 : 1;  // CR LF counts as two characters
        line++;
        col = 0;
        wholeLine = blank = true;
        lineStart = index;
        continue;
      }
      if (text_[b] != ' ' && text_[b] != '\t' && !IsBOM(text_, b)) blank = false;
      b += Cursor::Width(static_cast<unsigned char>(text_[b]));
      index++;
      col++;
    }
  }

  // A block scalar's header line may end in a comment: "key: |-  # note".
  void Header(const yaml_mark_t& start) {
    size_t b = cur_.ByteAt(start.index);
    // Steps over the '|' or '>'. The characters skipped here are all ASCII, so k - b is both a
    // byte and a character count: in "|-  # note" the '#' is 4 further on.
    size_t k = b + 1;
    while (k < text_.size() && std::string_view("0123456789+-").find(text_[k]) != std::string_view::npos) k++;
    while (k < text_.size() && (text_[k] == ' ' || text_[k] == '\t')) k++;
    if (k < text_.size() && text_[k] == '#') {
      size_t n;
      Take(k, text_.size(), start.index + (k - b), start.line, start.column + (k - b), &n);
    }
  }

  std::string_view text_;
  // Kept between calls so that a lookup goes on from the last position instead of from the start
  // of the text.
  Cursor cur_;
  std::vector<Comment> out_;
};

}  // namespace

// The flag is written on each call, false included, so the caller can tell too deep a nesting from
// other errors.
Result<std::vector<Comment>> ScanComments(std::string_view text, bool* tooDeep) {
  CommentScanner scanner(text);
  auto result = scanner.Run();
  *tooDeep = scanner.tooDeep;
  return result;
}

}  // namespace ferrolane::yaml::internal

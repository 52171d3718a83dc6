// YAML writer: 4 spaces per level, recorded styles kept where the text
// allows them, comments written back where the reader found them.
#include <algorithm>
#include <string>
#include <vector>

#include "pkg/yaml/yaml.h"
#include "pkg/yaml/internal.h"

namespace ferrolane::yaml {
namespace {

using internal::Analyze;
using internal::DoubleQuoted;
using internal::Props;
using internal::ScalarTraits;
using internal::SingleQuoted;

// libyaml takes a key in the "key: value" form only up to 1024 characters.
constexpr size_t kMaxSimpleKey = 1000;

// The next multiple of 4 strictly right of indent: 0 gives 4, 4 gives 8, and a key at column 2
// after "- " also gives 4.
int Next(int indent) { return (indent / 4 + 1) * 4; }

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// An empty collection has no block form, so it counts as not block and Flow writes it as {} or [].
bool IsBlockCollection(const Node& n) {
  return (n.kind == Kind::Mapping || n.kind == Kind::Sequence) && !n.flow && !n.content.empty();
}

enum class Ctx { BlockValue, BlockKey, Flow, FlowKey };

// Writes one stream into out_ while walking the tree. The first error stays in err_, stops the
// loops over documents and entries, and makes Run return no text, so methods may go on writing
// after Fail until they return.
class Emitter {
 public:
  Result<std::string> Run(const Stream& s) {
    for (size_t i = 0; i < s.docs.size() && !err_; i++) Document(*s.docs[i], i == 0);
    if (s.docs.empty()) Comments(s.comments, 0);
    if (err_) return {{}, err_};
    return {std::move(out_), {}};
  }

 private:
  void Fail(const std::string& msg) {
    if (!err_) err_ = Error::New(msg);
  }

  // Text has to go through here to end the afterKeep_ state. Line breaks are appended to out_
  // directly, and Spaces(0) passes an empty string, so neither ends it.
  void Put(std::string_view s) {
    out_ += s;
    if (!s.empty()) afterKeep_ = false;
  }
  void Spaces(int n) { Put(std::string(static_cast<size_t>(std::max(n, 0)), ' ')); }
  void EndLine(const std::string& lc) {
    if (!lc.empty()) Put(" " + CommentText(lc));
    out_ += '\n';
  }

  static std::string CommentText(const std::string& c) {
    std::string t = c;
    std::replace(t.begin(), t.end(), '\n', ' ');
    std::replace(t.begin(), t.end(), '\r', ' ');
    if (t.empty() || t[0] != '#') t = "# " + t;
    return t;
  }

  void Comments(const std::vector<std::string>& lines, int indent) {
    for (const auto& l : lines) {
      if (l.empty()) {
        // Blank lines after a "keep" block scalar would become its content.
        if (!afterKeep_) out_ += '\n';
        continue;
      }
      Spaces(indent);
      Put(CommentText(l));
      out_ += '\n';
    }
  }

  // The style a scalar is written in: its own unless the text or the place
  // does not allow it, then single quotes for plain text that can take them,
  // else double quotes, which carry any text.
  Style EffectiveStyle(const Node& n, Ctx ctx) {
    ScalarTraits t = Analyze(n.value);
    if (!t.validUTF8) {
      Fail("cannot write invalid UTF-8 text at line " + std::to_string(n.lineNo));
      return Style::DoubleQuoted;
    }
    bool flow = ctx == Ctx::Flow || ctx == Ctx::FlowKey;
    switch (n.style) {
      case Style::Literal:
      case Style::Folded:
        // Block scalars need lines of their own, which keys and flow collections cannot give them;
        // there the text goes straight to double quotes.
        return ctx == Ctx::BlockValue && t.block ? n.style : Style::DoubleQuoted;
      case Style::Plain:
        // A plain empty scalar is a null. Quotes would turn it into an empty string, so it stays
        // bare everywhere.
        if (n.value.empty()) return Style::Plain;
        // Flow collections give commas and brackets a meaning of their own, so a text may be plain
        // in one place and need quotes in the other.
        if (flow ? t.plainFlow : t.plainBlock) return Style::Plain;
        return t.singleQuoted ? Style::SingleQuoted : Style::DoubleQuoted;
      case Style::SingleQuoted:
        return t.singleQuoted ? Style::SingleQuoted : Style::DoubleQuoted;
      default:
        return Style::DoubleQuoted;
    }
  }

  // Literal and Folded never get here: EffectiveStyle returns them for BlockValue alone, and
  // Inline passes those to BlockScalar first.
  std::string ScalarText(const Node& n, Style style) {
    switch (style) {
      case Style::Plain: return n.value;
      case Style::SingleQuoted: return SingleQuoted(n.value);
      default: return DoubleQuoted(n.value);
    }
  }

  // Key text in "key: value" form, or "" when the key needs the "? " form.
  std::string SimpleKey(const Node& k, bool flow) {
    // The blank keeps the following ":" from being read as part of the alias name.
    if (k.kind == Kind::Alias) return "*" + k.value + " ";
    if (k.kind != Kind::Scalar) return "";
    if (k.style == Style::Plain && k.value.empty()) return "";  // a null key: "?" form
    Style st = EffectiveStyle(k, flow ? Ctx::FlowKey : Ctx::BlockKey);
    std::string p = Props(k);
    std::string text = (p.empty() ? "" : p + " ") + ScalarText(k, st);
    // Counts bytes, anchor and tag included, so the result never understates the characters. An
    // empty quoted key still returns its two quotes and is not mistaken for "".
    if (text.size() > kMaxSimpleKey) return "";
    return text;
  }

  void Document(const Node& d, bool first) {
    Comments(d.head, 0);
    const Node* root = d.content.empty() ? nullptr : d.content[0].get();
    // Properties of a block root must stand on the "---" line. In front of the first key, as in
    // "&a x: 1", they would belong to that key instead of the mapping.
    bool rootProps = root && IsBlockCollection(*root) && (!Props(*root).empty() || !root->line.empty());
    if (d.explicitStart || !first || !d.line.empty() || rootProps) {
      Put("---");
      if (rootProps) {
        std::string p = Props(*root);
        if (!p.empty()) Put(" " + p);
        EndLine(Join(d.line, root->line));
      } else {
        EndLine(d.line);
      }
    }
    if (root) {
      Comments(root->head, 0);
      if (IsBlockCollection(*root)) {
        Collection(*root, 0, false);
      } else {
        // The -1 says that no block collection encloses the root; BlockScalar then counts its
        // indentation from column 0.
        Inline(*root, 0, -1, root->line, false);
      }
    }
    Comments(d.foot, 0);
    if (d.explicitEnd) Put("...\n");
  }

  // ownFoot false: the caller writes the collection's trailing comments
  // after it, at its own column (an item's foot reads back as the item's).
  void Collection(const Node& n, int indent, bool inlineFirst, bool ownFoot = true) {
    // Flow raises the same counter, so the limit holds for block and flow levels together.
    if (++depth_ > 600) {
      Fail("nesting too deep to write");
      return;
    }
    if (n.kind == Kind::Mapping) {
      BlockMapping(n, indent, inlineFirst);
    } else {
      BlockSequence(n, indent, inlineFirst);
    }
    if (ownFoot) Comments(n.foot, indent);
    depth_--;
  }

  // Whether an item's collection starts on the "- " line itself.
  bool StartsInline(const Node& it) {
    // Properties on the "- " line would attach to the first key or item, and a line comment would
    // end the line, so either one sends the collection to the next line.
    return IsBlockCollection(it) && Props(it).empty() && it.line.empty();
  }

  // Heads of the entries that will share the "- " line, written before it.
  void HoistedHeads(const Node& it, int indent) {
    if (!StartsInline(it)) return;
    const Node& first = *it.content[0];
    Comments(first.head, indent);
    // Only sequences recurse, since "- - x" puts several items on one line. The heads of all of
    // them have to come before the outermost dash, from the outside in.
    if (it.kind == Kind::Sequence) HoistedHeads(first, indent);
  }

  void BlockMapping(const Node& m, int indent, bool inlineFirst) {
    for (size_t i = 0; i + 1 < m.content.size() && !err_; i += 2) {
      const Node& k = *m.content[i];
      const Node& v = *m.content[i + 1];
      // The first key after "- " already stands at its column; a comment or indentation written
      // now would break the line.
      bool inl = i == 0 && inlineFirst;
      if (!inl) {
        Comments(k.head, indent);
        Spaces(indent);
      }
      std::string key = SimpleKey(k, false);
      if (!key.empty()) {
        Put(key + ":");
        Value(v, indent, indent, k.line);
      } else {
        Put("?");
        Item(k, indent, k.line);
        Comments(v.head, indent);
        Spaces(indent);
        Put(":");
        // The value's trailing comments are written by the call itself, as nothing later in the
        // loop does it. Those of the key follow below, for both key forms.
        Item(v, indent, "", true);
      }
      Comments(k.foot, indent);
    }
    // A key left over after the last whole pair turns the whole result into an error.
    if (m.content.size() % 2) Fail("mapping without a value for its last key");
  }

  void BlockSequence(const Node& s, int indent, bool inlineFirst) {
    for (size_t i = 0; i < s.content.size() && !err_; i++) {
      const Node& it = *s.content[i];
      // An item that shares its parent's line gets neither heads nor indentation, because the
      // position is already right after "- ".
      if (!(i == 0 && inlineFirst)) {
        Comments(it.head, indent);
        HoistedHeads(it, indent);
        Spaces(indent);
      }
      Put("-");
      Item(it, indent, "");
      Comments(it.foot, indent);
    }
  }

  // After "key:" on a key at column keyCol of a mapping at parentCol.
  void Value(const Node& v, int keyCol, int parentCol, const std::string& keyLine) {
    // Key and value end on the same line, so their comments are joined; CommentPieces in the
    // comparison splits them again.
    std::string lc = Join(keyLine, v.line);
    int child = Next(keyCol);
    if (IsBlockCollection(v)) {
      std::string p = Props(v);
      if (!p.empty()) Put(" " + p);
      EndLine(lc);
      Comments(v.head, child);
      Collection(v, child, false);
      return;
    }
    // Comment lines above the value have to come between it and its key, so the value moves to its
    // own line. The joined line comment ends the key's line, and Inline gets "" so that it is not
    // written twice.
    if (!v.head.empty()) {
      EndLine(lc);
      Comments(v.head, child);
      Spaces(child);
      Inline(v, child, parentCol, "", false);
      return;
    }
    Inline(v, keyCol, parentCol, lc, true);
  }

  // After "-" (or "?", ":") at column indent.
  void Item(const Node& it, int indent, const std::string& extraLine, bool ownFoot = false) {
    if (IsBlockCollection(it)) {
      if (StartsInline(it) && extraLine.empty()) {
        Put(" ");
        // Two columns, not four, because the content lines up with what follows "- ": in "- a: 1"
        // with the dash at 0, further keys stand at column 2.
        Collection(it, indent + 2, true, ownFoot);
        return;
      }
      std::string p = Props(it);
      if (!p.empty()) Put(" " + p);
      EndLine(Join(extraLine, it.line));
      Collection(it, indent + 2, false, ownFoot);
      return;
    }
    Inline(it, indent, indent, Join(extraLine, it.line), true);
  }

  // A node that fits on the current line (a block scalar's body follows it),
  // then the line comment and the line end. lineIndent is the indentation of
  // the current line, parentIndent that of the enclosing block collection.
  void Inline(const Node& n, int lineIndent, int parentIndent, const std::string& lc, bool space) {
    std::string sp = space ? " " : "";
    std::string p = Props(n);
    if (n.kind == Kind::Alias) {
      Put(sp + "*" + n.value);
      EndLine(lc);
      return;
    }
    if (n.kind != Kind::Scalar) {
      Put(sp + (p.empty() ? "" : p + " "));
      Flow(n, lineIndent);
      EndLine(lc);
      return;
    }
    Style st = EffectiveStyle(n, Ctx::BlockValue);
    if (st == Style::Literal || st == Style::Folded) {
      BlockScalar(n, st, Next(lineIndent), parentIndent, sp + (p.empty() ? "" : p + " "), lc);
      return;
    }
    std::string text = ScalarText(n, st);
    if (!p.empty()) {
      // An empty text leaves just the properties, or nothing at all for a null, without a trailing
      // blank.
      Put(sp + p + (text.empty() ? "" : " " + text));
    } else if (!text.empty()) {
      Put(sp + text);
    }
    EndLine(lc);
  }

  void BlockScalar(const Node& n, Style st, int content, int parentIndent, const std::string& prefix,
                   const std::string& lc) {
    const std::string& v = n.value;
    int base = std::max(parentIndent, 0);
    if (parentIndent < 0) base = 0;
    // The header states the indentation relative to the parent as a single digit, so it has to be
    // 1 to 9. A key at column 2 puts the text at 4 and gives 2.
    int indicator = content - base;
    if (indicator > 9 || indicator < 1) {
      content = base + 4;
      indicator = 4;
    }
    std::string header(1, st == Style::Literal ? '|' : '>');
    // A reader takes the indentation from the first text line. Where the text itself starts with a
    // blank or a break that would mislead it, so the number is spelled out.
    if (!v.empty() && (v[0] == ' ' || v[0] == '\t' || v[0] == '\n')) header += std::to_string(indicator);
    // The sign preserves the final breaks: "a" gets "-", "a\n" gets none and "a\n\n" gets "+". A
    // lone "\n" also needs "+", as there is no text line for it to end.
    char chomp = 0;
    if (v.empty() || v.back() != '\n') {
      chomp = '-';
    } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
      chomp = '+';
    }
    if (chomp) header += chomp;
    Put(prefix + header);
    EndLine(lc);
    if (st == Style::Literal) {
      bool lineStart = true;
      for (char c : v) {
        if (lineStart && c != '\n') Spaces(content);
        out_ += c;
        lineStart = c == '\n';
      }
    } else {
      Folded(v, content);
    }
    // The line has to end even if the text does not; the "-" in the header drops this break on
    // reading.
    if (!v.empty() && v.back() != '\n') out_ += '\n';
    afterKeep_ = chomp == '+';
  }

  // A folded scalar reads a single line break between two text lines as a
  // space, so each such break in the text is written twice.
  void Folded(const std::string& v, int content) {
    bool breaks = true, leadingSpaces = true;
    for (size_t i = 0; i < v.size(); i++) {
      char c = v[i];
      if (c == '\n') {
        // Acts once per run of breaks, at its first, and adds one: "a\nb" is written with two and
        // "a\n\nb" with three. Next to a line that starts with a blank or tab, breaks are not
        // folded, and at the end of the text they are left to the header's sign, so neither gets
        // an extra one.
        if (!breaks && !leadingSpaces) {
          size_t k = i;
          while (k < v.size() && v[k] == '\n') k++;
          if (k < v.size() && v[k] != ' ' && v[k] != '\t') out_ += '\n';
        }
        out_ += '\n';
        breaks = true;
      } else {
        if (breaks) {
          Spaces(content);
          leadingSpaces = c == ' ' || c == '\t';
        }
        out_ += c;
        breaks = false;
      }
    }
  }

  // Leaves out the node's own head and line comment, which the caller writes outside the brackets.
  // The recursion makes an outer collection use several lines whenever an inner one has to.
  bool HasComments(const Node& n) {
    if (!n.foot.empty()) return true;
    for (const auto& c : n.content) {
      if (!c->head.empty() || !c->line.empty() || !c->foot.empty() || HasComments(*c)) return true;
    }
    return false;
  }

  std::string FlowScalar(const Node& n, bool key) {
    std::string p = Props(n);
    std::string text = ScalarText(n, EffectiveStyle(n, key ? Ctx::FlowKey : Ctx::Flow));
    if (p.empty()) return text;
    return text.empty() ? p : p + " " + text;
  }

  // A flow collection (or an empty block one) from the current position. It
  // stays on one line unless comments inside it need lines of their own.
  void Flow(const Node& n, int lineIndent) {
    if (++depth_ > 600) {
      Fail("nesting too deep to write");
      return;
    }
    bool map = n.kind == Kind::Mapping;
    Put(map ? "{" : "[");
    if (n.content.empty()) {
      Put(map ? "}" : "]");
      depth_--;
      return;
    }
    bool multi = HasComments(n);
    int child = Next(lineIndent);
    size_t step = map ? 2 : 1;
    for (size_t i = 0; i + step - 1 < n.content.size() && !err_; i += step) {
      const Node& a = *n.content[i];
      const Node* b = map ? n.content[i + 1].get() : nullptr;
      if (multi) {
        out_ += '\n';
        std::vector<std::string> heads = a.head;
        // A pair stays together, so comments above the value move above the key.
        if (b) heads.insert(heads.end(), b->head.begin(), b->head.end());
        std::vector<std::string> noBlanks;
        for (auto& h : heads) {
          // Dropping blank lines loses nothing, as the reader ignores them inside flow
          // collections.
          if (!h.empty()) noBlanks.push_back(h);
        }
        Comments(noBlanks, child);
        Spaces(child);
      } else if (i > 0) {
        Put(", ");
      }
      FlowEntry(a, b, child);
      if (multi) {
        // The comma must precede the comment, or it would become part of it. YAML allows one after
        // the last entry too.
        Put(",");
        std::string lc = b ? Join(a.line, b->line) : a.line;
        if (!lc.empty()) Put(" " + CommentText(lc));
        std::vector<std::string> foots;
        for (auto* f : {&a.foot, b ? &b->foot : nullptr}) {
          if (!f) continue;
          for (auto& l : *f) {
            if (!l.empty()) foots.push_back(l);
          }
        }
        // The last line is left open, since the next entry or the closing bracket begins with a
        // line break.
        if (!foots.empty()) {
          out_ += '\n';
          for (size_t k = 0; k < foots.size(); k++) {
            Spaces(child);
            Put(CommentText(foots[k]));
            if (k + 1 < foots.size()) out_ += '\n';
          }
        }
      }
    }
    if (multi) {
      out_ += '\n';
      std::vector<std::string> foot;
      for (auto& l : n.foot) {
        if (!l.empty()) foot.push_back(l);
      }
      Comments(foot, child);
      Spaces(lineIndent);
    }
    Put(map ? "}" : "]");
    depth_--;
  }

  void FlowNode(const Node& n, int lineIndent, bool key) {
    if (n.kind == Kind::Alias) {
      Put("*" + n.value + (key ? " " : ""));
    } else if (n.kind == Kind::Scalar) {
      Put(FlowScalar(n, key));
    } else {
      std::string p = Props(n);
      if (!p.empty()) Put(p + " ");
      Flow(n, lineIndent);
    }
  }

  void FlowEntry(const Node& a, const Node* b, int child) {
    if (!b) {
      FlowNode(a, child, false);
      return;
    }
    bool simple = a.kind == Kind::Alias || a.kind == Kind::Scalar;
    // A collection as a key gets the explicit "? " form here too.
    if (!simple) Put("? ");
    FlowNode(a, child, true);
    Put(": ");  // libyaml needs the blank even before "}" or ","
    FlowNode(*b, child, false);
  }

  std::string out_;
  Error err_;
  // Set by a block scalar with "+", whose text would grow by any blank line that follows.
  bool afterKeep_ = false;
  int depth_ = 0;
};

}  // namespace

Result<std::string> Emit(const Stream& stream) { return Emitter().Run(stream); }

// The root is shared with the temporary document, not copied.
Result<std::string> EmitNode(const NodePtr& root) {
  Stream s;
  s.docs.push_back(NewDocument(root));
  return Emit(s);
}

}  // namespace ferrolane::yaml

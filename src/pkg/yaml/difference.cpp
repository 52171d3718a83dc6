// Comparing two trees for what a reader sees, to check that a written file
// reads back as the tree it was written from.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/yaml/internal.h"
#include "pkg/yaml/yaml.h"

namespace ferrolane::yaml {
namespace {

using internal::DoubleQuoted;

// Comment texts split where the writer may have joined two of them.
void CommentPieces(const std::string& c, std::vector<std::string>* out) {
  size_t start = 0;
  // Cuts wherever a blank stands before "#": "# a # b" matches at i = 3, stores "# a" and leaves
  // "# b" for the code after the loop. Both trees get the same cuts, so a comment that held " #"
  // from the start still matches.
  for (size_t i = 1; i + 1 < c.size(); i++) {
    if (c[i] == ' ' && c[i + 1] == '#') {
      std::string piece = c.substr(start, i - start);
      while (!piece.empty() && piece.back() == ' ') piece.pop_back();
      out->push_back(piece);
      start = i + 1;
    }
  }
  std::string piece = c.substr(start);
  while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.pop_back();
  out->push_back(piece);
}

// Skips empty entries, which stand for blank lines, so a changed number of blank lines around
// nodes goes unreported.
void CollectComments(const Node& n, std::vector<std::string>* out) {
  for (auto& l : n.head) {
    if (!l.empty()) CommentPieces(l, out);
  }
  if (!n.line.empty()) CommentPieces(n.line, out);
  for (auto& l : n.foot) {
    if (!l.empty()) CommentPieces(l, out);
  }
  for (auto& c : n.content) CollectComments(*c, out);
}

std::string KindName(Kind k) {
  switch (k) {
    case Kind::Document: return "document";
    case Kind::Mapping: return "mapping";
    case Kind::Sequence: return "sequence";
    case Kind::Scalar: return "scalar";
    default: return "alias";
  }
}

// Stops at the first difference, parents before children, and returns "" when there is none.
// Scalar style, flow form and comments are not compared here.
std::string NodeDifference(const Node* a, const Node* b, const std::string& where) {
  if (!a || !b) return a == b ? "" : where + ": node missing";
  if (a->kind != b->kind) return where + ": " + KindName(a->kind) + " became " + KindName(b->kind);
  if (a->tag != b->tag) return where + ": tag " + a->tag + " became " + b->tag;
  if (a->anchor != b->anchor) return where + ": anchor " + a->anchor + " became " + b->anchor;
  if (a->kind == Kind::Scalar || a->kind == Kind::Alias) {
    if (a->value != b->value) return where + ": value " + DoubleQuoted(a->value) + " became " + DoubleQuoted(b->value);
    // Tag and text are equal by now, so this catches a scalar whose remaining properties make it
    // resolve differently.
    if (Resolve(*a) != Resolve(*b)) return where + ": " + DoubleQuoted(a->value) + " reads as another type";
    return "";
  }
  if (a->content.size() != b->content.size()) return where + ": entry count changed";
  for (size_t i = 0; i < a->content.size(); i++) {
    std::string sub = where;
    // Odd entries of a mapping are values and are named by their key, the rest by index: in {a:
    // [x, y]} the item y is "document 1[0].a[1]", where [0] is the document's root.
    if (a->kind == Kind::Mapping && i % 2 == 1 && a->content[i - 1]->kind == Kind::Scalar) {
      sub += "." + a->content[i - 1]->value;
    } else {
      sub += "[" + std::to_string(i) + "]";
    }
    std::string d = NodeDifference(a->content[i].get(), b->content[i].get(), sub);
    if (!d.empty()) return d;
  }
  return "";
}

}  // namespace

// Comments are compared as sorted lists without their places, so one that moved to another node
// passes, while a lost duplicate does not.
std::string Difference(const Stream& a, const Stream& b) {
  if (a.docs.size() != b.docs.size()) return "document count changed";
  for (size_t i = 0; i < a.docs.size(); i++) {
    std::string d = NodeDifference(a.docs[i].get(), b.docs[i].get(), "document " + std::to_string(i + 1));
    if (!d.empty()) return d;
  }
  std::vector<std::string> ca, cb;
  for (auto& d : a.docs) CollectComments(*d, &ca);
  for (auto& d : b.docs) CollectComments(*d, &cb);
  for (auto& l : a.comments) CommentPieces(l, &ca);
  for (auto& l : b.comments) CommentPieces(l, &cb);
  std::sort(ca.begin(), ca.end());
  std::sort(cb.begin(), cb.end());
  if (ca != cb) {
    std::vector<std::string> lost;
    // Needs both lists sorted. Nothing is left over when b merely gained comments, hence the two
    // messages.
    std::set_difference(ca.begin(), ca.end(), cb.begin(), cb.end(), std::back_inserter(lost));
    return lost.empty() ? "comments changed" : "comment lost: " + lost.front();
  }
  return "";
}

}  // namespace ferrolane::yaml

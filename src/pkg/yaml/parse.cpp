// YAML reader, second pass: the tree from libyaml's events, with the comments
// that the first pass found attached to its nodes.
#include <yaml.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/yaml/comments.h"
#include "pkg/yaml/internal.h"
#include "pkg/yaml/yaml.h"

namespace ferrolane::yaml {
namespace {

using internal::Comment;
using internal::Cursor;
using internal::kMaxDepth;
using internal::Mark;
using internal::ParserError;
using internal::ScanComments;

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Pass two: the tree from libyaml's events, with the comments placed.
//
// A comment that follows something on its line belongs to the node that
// ended there (or, after a lone "-" or properties, to the node that starts
// next). A comment on a line of its own belongs before the next entry, unless
// it is indented deeper than that entry and a deeper block just closed: then
// it trails the last entry of the deepest such block that it is not left of.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, std::vector<Comment> comments)
      : text_(text), cur_(text), comments_(std::move(comments)) {}

  Result<Stream> Run() {
    yaml_parser_t p;
    if (!yaml_parser_initialize(&p)) return {{}, Error::New("out of memory")};
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
    for (;;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&p, &e)) {
        err_ = Error::New(ParserError(p));
        break;
      }
      bool end = e.type == YAML_STREAM_END_EVENT;
      Handle(e);
      yaml_event_delete(&e);
      if (err_ || end) break;
    }
    yaml_parser_delete(&p);
    if (err_) return {{}, err_};
    return {std::move(stream_), {}};
  }

 private:
  struct Frame {
    Node* node;
    int column;  // block collections: the column of their keys or "-"
    bool block;
    bool expectKey;
    Node* lastSlot;
  };
  struct Closure {
    Node* slot;
    int column;
  };

  void Handle(const yaml_event_t& e) {
    Before(e.start_mark.index);
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        DocumentStart(e);
        break;
      case YAML_DOCUMENT_END_EVENT:
        DocumentEnd(e);
        break;
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        NodeStart(e);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        CollectionEnd(e);
        break;
      case YAML_STREAM_END_EVENT:
        StreamEnd();
        break;
      default:
        break;
    }
  }

  // Comments that come before an event.
  void Before(size_t limit) {
    while (next_ < comments_.size() && comments_[next_].index < limit) {
      Comment& c = comments_[next_++];
      if (c.blank) {
        if (flowDepth_ == 0) pending_.push_back(std::move(c));
      } else if (c.trailing && prev_ && prevLine_ == static_cast<long>(c.line)) {
        prev_->line = Join(prev_->line, c.text);
      } else {
        pending_.push_back(std::move(c));
      }
    }
  }

  // Comments inside an event's own span: between a node's properties and
  // its content, or on a block scalar's header line.
  void Inside(size_t limit, Node* n, bool deferFullLines) {
    while (next_ < comments_.size() && comments_[next_].index < limit) {
      Comment& c = comments_[next_++];
      if (c.blank) continue;
      if (c.trailing) {
        n->line = Join(n->line, c.text);
      } else if (deferFullLines) {
        pending_.push_back(std::move(c));
      } else {
        n->head.push_back(c.text);
      }
    }
  }

  void TakeTrailing(Node* n) {
    std::vector<Comment> rest;
    for (auto& c : pending_) {
      if (!c.blank && c.trailing) {
        n->line = Join(n->line, c.text);
      } else {
        rest.push_back(std::move(c));
      }
    }
    pending_ = std::move(rest);
  }

  // Places pending full-line comments: each after the just-closed entry its
  // column puts it under (one deeper than colN), the others into rest.
  // Returns the blank lines left after the last comment.
  size_t PlacePending(int colN, std::vector<std::string>& rest, bool trailingInRest) {
    size_t blanks = 0;
    for (auto& c : pending_) {
      if (c.blank) {
        blanks++;
        continue;
      }
      Node* foot = nullptr;
      if (!(trailingInRest && c.trailing)) {
        for (auto& cl : closures_) {
          if (cl.column <= static_cast<int>(c.column)) {
            if (cl.column > colN) foot = cl.slot;
            break;
          }
        }
      }
      auto& dst = foot ? foot->foot : rest;
      dst.insert(dst.end(), blanks, "");
      blanks = 0;
      dst.push_back(c.text);
    }
    pending_.clear();
    closures_.clear();
    return blanks;
  }

  // Before n, an entry of a collection whose entries stand at column colN.
  void Resolve(Node* n, int colN) {
    size_t blanks = PlacePending(colN, n->head, false);
    n->head.insert(n->head.end(), blanks, "");
  }

  void ResolveEnd(Node* doc) { PlacePending(0, doc->foot, true); }

  void DocumentStart(const yaml_event_t& e) {
    auto doc = std::make_shared<Node>();
    doc->kind = Kind::Document;
    doc->lineNo = static_cast<int>(e.start_mark.line) + 1;
    doc->explicitStart = !e.data.document_start.implicit;
    if (doc->explicitStart) {
      for (auto& c : pending_) doc->head.push_back(c.blank ? "" : c.text);
      pending_.clear();
      Inside(e.end_mark.index, doc.get(), false);
      prev_ = doc.get();
      prevLine_ = static_cast<long>(e.end_mark.line);
    }
    stream_.docs.push_back(doc);
    stack_.push_back({doc.get(), -1, true, false, nullptr});
    anchors_.clear();
  }

  void DocumentEnd(const yaml_event_t& e) {
    Node* doc = stack_.front().node;
    ResolveEnd(doc);
    doc->explicitEnd = !e.data.document_end.implicit;
    stack_.clear();
    prev_ = nullptr;
    prevLine_ = -1;
  }

  void StreamEnd() {
    std::vector<std::string>& dst = stream_.docs.empty() ? stream_.comments : stream_.docs.back()->foot;
    size_t blanks = 0;
    for (auto& c : pending_) {
      if (c.blank) {
        blanks++;
        continue;
      }
      dst.insert(dst.end(), blanks, "");
      blanks = 0;
      dst.push_back(c.text);
    }
    pending_.clear();
  }

  static std::string Str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

  int BlockSequenceColumn(const yaml_mark_t& end) {
    // The event ends at the first "-" (indented sequence) or just after it
    // (a sequence at its key's own column).
    size_t b = cur_.ByteAt(end.index);
    if (b < text_.size() && text_[b] == '-') return static_cast<int>(end.column);
    return static_cast<int>(end.column) - 1;
  }

  void NodeStart(const yaml_event_t& e) {
    if (stack_.empty()) return;
    if (stack_.size() > kMaxDepth) {
      err_ = Error::New(Mark(e.start_mark) + ": nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    auto node = std::make_shared<Node>();
    node->lineNo = static_cast<int>(e.start_mark.line) + 1;
    node->column = static_cast<int>(e.start_mark.column);
    std::string anchor;
    bool blockCollection = false;
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        node->kind = Kind::Scalar;
        node->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node->tag = Str(e.data.scalar.tag);
        anchor = Str(e.data.scalar.anchor);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            node->style = Style::SingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            node->style = Style::DoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            node->style = Style::Literal;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            node->style = Style::Folded;
            break;
          default:
            node->style = Style::Plain;
        }
        break;
      case YAML_ALIAS_EVENT: {
        node->kind = Kind::Alias;
        node->value = Str(e.data.alias.anchor);
        auto it = anchors_.find(node->value);
        if (it == anchors_.end()) {
          err_ = Error::New(Mark(e.start_mark) + ": unknown anchor '" + node->value + "' referenced");
          return;
        }
        if (open_.count(it->second.get())) {
          err_ = Error::New(Mark(e.start_mark) + ": anchor '" + node->value + "' value contains itself");
          return;
        }
        node->target = it->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        node->kind = Kind::Sequence;
        node->tag = Str(e.data.sequence_start.tag);
        anchor = Str(e.data.sequence_start.anchor);
        node->flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        blockCollection = !node->flow;
        break;
      default:
        node->kind = Kind::Mapping;
        node->tag = Str(e.data.mapping_start.tag);
        anchor = Str(e.data.mapping_start.anchor);
        node->flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        blockCollection = !node->flow;
        break;
    }
    node->anchor = anchor;

    Frame& f = stack_.back();
    bool slot = false;
    if (f.node->kind == Kind::Document) {
      f.node->content = {node};
    } else {
      f.node->content.push_back(node);
      if (f.node->kind == Kind::Sequence || f.expectKey) {
        slot = true;
        f.lastSlot = node.get();
      }
      if (f.node->kind == Kind::Mapping) f.expectKey = !f.expectKey;
    }
    TakeTrailing(node.get());
    if (slot && f.block) {
      Resolve(node.get(), f.column);
    } else if (!f.block || !blockCollection) {
      Resolve(node.get(), -1);
    }
    // else: a block collection as a value or a root; its first entry takes
    // the comments.

    if (!anchor.empty()) anchors_[anchor] = node;

    if (e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) {
      int column = -1;
      if (blockCollection) {
        column = e.type == YAML_MAPPING_START_EVENT ? static_cast<int>(e.end_mark.column)
                                                    : BlockSequenceColumn(e.end_mark);
        node->column = column;
      } else {
        flowDepth_++;
      }
      Inside(e.end_mark.index, node.get(), blockCollection);
      stack_.push_back({node.get(), column, blockCollection, true, nullptr});
      open_.insert(node.get());
      return;
    }
    bool blockScalar = node->style == Style::Literal || node->style == Style::Folded;
    Inside(e.end_mark.index, node.get(), false);
    prev_ = node.get();
    prevLine_ = blockScalar && node->kind == Kind::Scalar ? -1 : static_cast<long>(e.end_mark.line);
  }

  void CollectionEnd(const yaml_event_t& e) {
    if (stack_.size() < 2) return;
    Frame f = stack_.back();
    stack_.pop_back();
    open_.erase(f.node);
    if (!f.block) {
      flowDepth_--;
      for (auto& c : pending_) {
        if (!c.blank) f.node->foot.push_back(c.text);
      }
      pending_.clear();
      closures_.clear();
      prev_ = f.node;
      prevLine_ = static_cast<long>(e.end_mark.line);
      return;
    }
    if (f.lastSlot) closures_.push_back({f.lastSlot, f.column});
  }

  std::string_view text_;
  Cursor cur_;
  std::vector<Comment> comments_;
  size_t next_ = 0;
  Stream stream_;
  Error err_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, NodePtr> anchors_;
  std::unordered_set<const Node*> open_;
  std::vector<Comment> pending_;
  std::vector<Closure> closures_;
  Node* prev_ = nullptr;
  long prevLine_ = -1;
  int flowDepth_ = 0;
};

}  // namespace

Result<Stream> Parse(std::string_view text) {
  bool tooDeep = false;
  auto [comments, scanErr] = ScanComments(text, &tooDeep);
  if (tooDeep) return {{}, scanErr};
  auto [stream, err] = TreeBuilder(text, std::move(comments)).Run();
  if (err) return {{}, err};
  if (scanErr) return {{}, scanErr};
  return {std::move(stream), {}};
}

}  // namespace ferrolane::yaml

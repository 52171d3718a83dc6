// A YAML document tree that keeps what a hand-written file carries besides its
// data: scalar and collection styles, tags, anchors and comments, so that a
// file can be read, changed in one place and written back recognisably.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace ferrolane::yaml {

enum class Kind { Document, Mapping, Sequence, Scalar, Alias };
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;  // scalars
  bool flow = false;           // collections: [..] / {..} rather than block form
  std::string tag;             // as read: "tag:yaml.org,2002:str", "!local", "" when none
  std::string anchor;
  std::string value;             // scalar text; for an alias, the anchor it names
  std::vector<NodePtr> content;  // mapping: key, value, key, value...; sequence: items; document: its root
  NodePtr target;                // alias: the anchored node

  // Comment lines as written ("# text"); "" stands for a blank line. For a
  // mapping pair they live on the key node.
  std::vector<std::string> head;  // before the node
  std::string line;               // at the end of the node's line
  std::vector<std::string> foot;  // after the node (and its value, for a key)

  int lineNo = 0;  // 1-based line where the node starts (0 for built nodes)
  int column = 0;

  bool explicitStart = false;  // documents: "---" / "..." written out
  bool explicitEnd = false;
};

struct Stream {
  std::vector<NodePtr> docs;
  std::vector<std::string> comments;  // comment lines of a stream without documents
};

// Reads YAML text into a tree. Aliases point at their anchored node; an alias
// to an unknown anchor, or one inside its own anchor's node, is an error.
Result<Stream> Parse(std::string_view text);

// Writes a tree with 4 spaces per level, keeping recorded styles where the
// text allows them.
Result<std::string> Emit(const Stream& stream);
// A stream of one document holding root.
Result<std::string> EmitNode(const NodePtr& root);

NodePtr NewScalar(std::string value, Style style = Style::Plain);
NodePtr NewMapping();
NodePtr NewSequence();
NodePtr NewDocument(NodePtr root);
// A copy of the subtree without anchors; aliases inside still point where
// the originals did.
NodePtr DeepCopy(const NodePtr& n);

// The style in which a text is written so that it reads back as the same
// text: plain when that is unambiguous, a literal block for line breaks,
// double quotes for text that would read as another type or that single
// quotes cannot carry (control characters), single quotes otherwise.
Style TextStyle(std::string_view text);

// How a scalar reads: its tag decides, else its style (quoted text is a
// string), else the form of the plain text.
enum class Resolved { Null, Bool, Int, Float, Str, Timestamp, Merge, Other };
Resolved Resolve(const Node& scalar);

std::optional<bool> ParseBool(std::string_view plain, bool legacyWords);
// Decimal with sign, 0x.., 0o.., 0b.., "_" between digits; nullopt when the
// text is not an integer or does not fit in 64 bits (see overflow).
std::optional<std::int64_t> ParseInt(std::string_view text, bool* overflow = nullptr);
std::optional<double> ParseFloat(std::string_view text);

// Follows an alias to its anchored node (the node itself otherwise).
const Node* Deref(const Node* n);

// Compares two trees for what a reader sees: kinds, tags, anchors, scalar
// values and how they resolve, key order, aliases by name, and the comment
// texts. Styles, layout and blank lines are not compared. Returns a
// description of the first difference, or "" when none.
std::string Difference(const Stream& a, const Stream& b);

}  // namespace ferrolane::yaml

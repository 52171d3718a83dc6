// Building and walking nodes: the constructors of new nodes, deep copies
// and alias resolution.
#include <memory>
#include <string>
#include <utility>

#include "pkg/yaml/yaml.h"

namespace ferrolane::yaml {

NodePtr NewScalar(std::string value, Style style) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Scalar;
  n->value = std::move(value);
  n->style = style;
  return n;
}

NodePtr NewMapping() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Mapping;
  return n;
}

NodePtr NewSequence() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Sequence;
  return n;
}

NodePtr NewDocument(NodePtr root) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Document;
  // Without a root the content stays empty, which the writer takes as a document without a node.
  if (root) n->content.push_back(std::move(root));
  return n;
}

NodePtr DeepCopy(const NodePtr& n) {
  if (!n) return nullptr;
  auto c = std::make_shared<Node>(*n);
  // A copy placed beside the original would otherwise define the same anchor twice. Aliases inside
  // the copy still point to the original targets.
  c->anchor.clear();
  for (auto& child : c->content) child = DeepCopy(child);
  return c;
}

const Node* Deref(const Node* n) {
  // Follows one step. A null, or an alias without a target, comes back as it is; the pointer does
  // not own the node.
  if (n && n->kind == Kind::Alias && n->target) return n->target.get();
  return n;
}

}  // namespace ferrolane::yaml

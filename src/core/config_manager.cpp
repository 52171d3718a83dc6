#include "core/config_manager.h"

#include <mutex>
#include <unordered_map>

#include "pkg/yaml/yaml.h"

namespace ferrolane::core {
namespace {

constexpr const char* kAgentsKey = "allowed_agents";

Result<std::string> MarshalAgents(const std::vector<AgentCredential>& agents) {
  auto list = yaml::NewSequence();
  list->flow = agents.empty();  // written as "[]"
  for (const auto& a : agents) {
    auto entry = yaml::NewMapping();
    auto add = [&](const char* key, const std::string& value) {
      entry->content.push_back(yaml::NewScalar(key));
      entry->content.push_back(yaml::NewScalar(value, yaml::TextStyle(value)));
    };
    add("api_key", a.APIKey);
    add("api_secret", a.APISecret);
    add("agent_id", a.AgentID);
    add("agent_name", a.AgentName);
    list->content.push_back(entry);
  }
  return yaml::EmitNode(list);
}

// The list as it reads back must be the list in memory.
Error CheckAgents(const yaml::Node& list, const std::vector<AgentCredential>& agents) {
  if (list.kind != yaml::Kind::Sequence || list.content.size() != agents.size()) {
    return Error::New("the list does not read back as written");
  }
  for (size_t i = 0; i < agents.size(); i++) {
    const auto& m = *list.content[i];
    const std::string* want[] = {&agents[i].APIKey, &agents[i].APISecret, &agents[i].AgentID, &agents[i].AgentName};
    if (m.kind != yaml::Kind::Mapping || m.content.size() != 8) {
      return Error::New("entry " + std::to_string(i + 1) + " does not read back as written");
    }
    for (size_t k = 0; k < 4; k++) {
      const auto& v = *m.content[2 * k + 1];
      if (v.kind != yaml::Kind::Scalar || v.value != *want[k] || yaml::Resolve(v) != yaml::Resolved::Str) {
        return Error::New(m.content[2 * k]->value + " of entry " + std::to_string(i + 1) +
                          " does not read back as written");
      }
    }
  }
  return {};
}

std::string KindName(yaml::Kind k) {
  switch (k) {
    case yaml::Kind::Sequence: return "a list";
    case yaml::Kind::Scalar: return "a scalar";
    default: return "an alias";
  }
}

// The comment lines after a node's last entry, at any depth, in file order.
std::vector<std::string> TrailingComments(const yaml::Node& n) {
  std::vector<std::string> out;
  if ((n.kind == yaml::Kind::Sequence || n.kind == yaml::Kind::Mapping) && !n.content.empty()) {
    out = TrailingComments(*n.content.back());
    if (n.kind == yaml::Kind::Mapping) {
      const auto& key = n.content[n.content.size() - 2]->foot;
      out.insert(out.end(), key.begin(), key.end());
    }
  }
  out.insert(out.end(), n.foot.begin(), n.foot.end());
  return out;
}

// Puts the new list in place of the value of the first "allowed_agents" key
// of the top-level mapping, or appends the key. A file without content gets
// a mapping holding just the list; any other top level cannot take the list.
Error Graft(yaml::Stream* tree, const yaml::NodePtr& list) {
  if (tree->docs.empty()) {
    auto doc = yaml::NewDocument(nullptr);
    doc->head = std::move(tree->comments);
    tree->comments.clear();
    tree->docs.push_back(doc);
  }
  auto& doc = tree->docs[0];
  yaml::NodePtr root = doc->content.empty() ? nullptr : doc->content[0];
  if (!root || (root->kind == yaml::Kind::Scalar && yaml::Resolve(*root) == yaml::Resolved::Null)) {
    auto m = yaml::NewMapping();
    if (root) {
      m->head = root->head;
      if (!root->line.empty()) m->head.push_back(root->line);
      m->foot = root->foot;
    }
    doc->content = {m};
    root = m;
  }
  if (root->kind != yaml::Kind::Mapping) {
    return Error::New("the top level of the file is " + KindName(root->kind) + ", not a mapping");
  }
  for (size_t i = 0; i + 1 < root->content.size(); i += 2) {
    const auto& k = root->content[i];
    if (k->kind == yaml::Kind::Scalar && k->value == kAgentsKey) {
      // Comments after the old list's last entry that a blank line parts
      // from the next key close the section rather than the entry: they
      // stay, after the new list.
      const bool parted = i + 2 < root->content.size() && !root->content[i + 2]->head.empty() &&
                          root->content[i + 2]->head.front().empty();
      if (parted) {
        std::vector<std::string> closing = TrailingComments(*root->content[i + 1]);
        k->foot.insert(k->foot.begin(), closing.begin(), closing.end());
      }
      root->content[i + 1] = list;
      return {};
    }
  }
  root->content.push_back(yaml::NewScalar(kAgentsKey));
  root->content.push_back(list);
  return {};
}

// An alias elsewhere in the file may have named an anchor inside the old
// list; it becomes a copy of what it stood for, so the file keeps its meaning.
void ResolveLostAliases(yaml::NodePtr& slot, std::unordered_map<std::string, const yaml::Node*>& defs) {
  auto n = slot;
  if (n->kind == yaml::Kind::Alias) {
    auto it = defs.find(n->value);
    if (n->target && (it == defs.end() || it->second != n->target.get())) {
      auto copy = yaml::DeepCopy(n->target);
      copy->head = n->head;
      copy->line = n->line;
      copy->foot = n->foot;
      slot = copy;
      for (auto& c : copy->content) ResolveLostAliases(c, defs);
    }
    return;
  }
  if (!n->anchor.empty()) defs[n->anchor] = n.get();
  for (auto& c : n->content) ResolveLostAliases(c, defs);
}

}  // namespace

ConfigManager::ConfigManager(std::string path, fs::FileOps& ops) : path(std::move(path)), ops(&ops) {}

Result<std::shared_ptr<GatewayConfig>> ConfigManager::Load() {
  std::unique_lock lock(mu);
  auto [cfg, err] = LoadConfig(path);
  if (err) return {nullptr, err};
  Cfg = std::make_shared<GatewayConfig>(std::move(cfg));
  return {Cfg, {}};
}

std::optional<std::vector<AgentCredential>> ConfigManager::GetAgents() const {
  std::shared_lock lock(mu);
  if (!Cfg) return std::nullopt;
  return Cfg->AllowedAgents;
}

Error ConfigManager::AddOrUpdateAgent(const std::string& key, const std::string& secret, const std::string& agentID,
                                      const std::string& agentName) {
  std::unique_lock lock(mu);
  if (!Cfg) return Error::New("config not loaded");
  AgentCredential updated{key, secret, agentID, agentName};
  for (auto& a : Cfg->AllowedAgents) {
    if (a.AgentID == agentID) {
      a = updated;
      return {};
    }
  }
  Cfg->AllowedAgents.push_back(std::move(updated));
  return {};
}

Error ConfigManager::DeleteAgent(const std::string& agentID) {
  std::unique_lock lock(mu);
  if (!Cfg) return Error::New("config not loaded");
  std::vector<AgentCredential> kept;
  for (const auto& a : Cfg->AllowedAgents) {
    if (a.AgentID != agentID) kept.push_back(a);
  }
  if (kept.size() == Cfg->AllowedAgents.size()) return Error::New("agent " + agentID + " not found");
  if (kept.empty()) return Error::New("cannot delete the last remaining allowed_agent");
  Cfg->AllowedAgents = std::move(kept);
  return {};
}

Error ConfigManager::ReplaceAllAgents(std::vector<AgentCredential> agents) {
  std::unique_lock lock(mu);
  if (!Cfg) return Error::New("config not loaded");
  if (agents.empty()) return Error::New("cannot delete all allowed_agents, at least one is required");
  Cfg->AllowedAgents = std::move(agents);
  return {};
}

Error ConfigManager::Save() {
  std::shared_lock lock(mu);
  if (!Cfg) return Error::New("config not loaded");

  auto [data, readErr] = fs::ReadFile(path);
  if (readErr) return Error::Wrap("failed to read original config for saving: ", readErr);
  auto [tree, parseErr] = yaml::Parse(data);
  if (parseErr) return Error::Wrap("failed to parse config AST: ", parseErr);

  auto [listText, marshalErr] = MarshalAgents(Cfg->AllowedAgents);
  if (marshalErr) return Error::Wrap("failed to marshal allowed_agents: ", marshalErr);
  auto [listTree, listErr] = yaml::Parse(listText);
  if (!listErr && (listTree.docs.empty() || listTree.docs[0]->content.empty())) {
    listErr = Error::New("no list in the written text");
  }
  if (listErr) return Error::Wrap("failed to parse allowed_agents AST: ", listErr);
  yaml::NodePtr list = listTree.docs[0]->content[0];
  if (Error e = CheckAgents(*list, Cfg->AllowedAgents)) return Error::Wrap("failed to marshal allowed_agents: ", e);

  if (Error e = Graft(&tree, list)) return Error::Wrap("failed to parse config AST: ", e);
  for (auto& doc : tree.docs) {
    std::unordered_map<std::string, const yaml::Node*> defs;
    ResolveLostAliases(doc, defs);
  }

  auto [out, emitErr] = yaml::Emit(tree);
  if (!emitErr) {
    // What is written must read back as the tree we meant to write.
    auto [back, backErr] = yaml::Parse(out);
    if (backErr) {
      emitErr = Error::New("the written text does not read back: " + backErr.Message());
    } else if (std::string d = yaml::Difference(tree, back); !d.empty()) {
      emitErr = Error::New("the written text reads back differently: " + d);
    }
  }
  if (emitErr) return Error::Wrap("failed to re-marshal synthesized config: ", emitErr);

  // The file holds the agents' secrets: one that vanished since the read
  // comes back private; an existing one keeps the permissions it was given.
  if (Error e = fs::WriteFileAtomic(path, out, {.mode = 0600, .keepMode = true, .ops = ops})) return Error::Wrap("failed to write config to file: ", e);
  return {};
}

std::unique_ptr<ConfigManager> NewConfigManager(const std::string& path) {
  return std::make_unique<ConfigManager>(path);
}

}  // namespace ferrolane::core

// Saving an edited agent list into a hand-written configuration file: for a
// file that loads, the list derived from the input is saved; when the save
// succeeds the file must load as the same configuration with the new list,
// and every other key, value and comment of the file must still be there.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_manager.h"
#include "pkg/yaml/yaml.h"
#include "pkg/fs/file.h"
#include "fuzz/check.h"
#include "fuzz/scratch.h"

namespace fc = ferrolane::core;
namespace yaml = ferrolane::yaml;

namespace {

// Short texts cut from the input itself, so that they carry the same quotes,
// colons, hashes and line breaks the file does.
std::vector<fc::AgentCredential> AgentsFrom(const std::string& text) {
  std::vector<fc::AgentCredential> out;
  std::size_t n = text.empty() ? 1 : 1 + static_cast<unsigned char>(text.back()) % 3;
  std::size_t cursor = 0;
  auto piece = [&] {
    if (text.empty()) return std::string("x");
    std::size_t at = (cursor * 131 + 7) % text.size();
    std::size_t len = static_cast<unsigned char>(text[at]) % 17;
    cursor++;
    return text.substr(at, len);
  };
  for (std::size_t i = 0; i < n; i++) {
    fc::AgentCredential a;
    a.APIKey = piece();
    a.APISecret = piece();
    a.AgentID = "agent-" + std::to_string(i) + piece();
    a.AgentName = piece();
    out.push_back(a);
  }
  return out;
}

bool SameApartFromAgents(const fc::GatewayConfig& a, const fc::GatewayConfig& b) {
  return a.GatewayName == b.GatewayName && a.WhitelistDomains == b.WhitelistDomains &&
         a.Server.Listen == b.Server.Listen && a.Network.LANInterface == b.Network.LANInterface &&
         a.Network.LANSubnet == b.Network.LANSubnet && a.Network.GatewayIP == b.Network.GatewayIP &&
         a.Network.UpstreamInterface == b.Network.UpstreamInterface &&
         a.Network.RedsocksPortStart == b.Network.RedsocksPortStart &&
         a.Network.MarkIDStart == b.Network.MarkIDStart && a.Network.MaxDevices == b.Network.MaxDevices &&
         a.ControlCenter.APIURL == b.ControlCenter.APIURL && a.ControlCenter.Timeout == b.ControlCenter.Timeout &&
         a.ControlCenter.RetryCount == b.ControlCenter.RetryCount &&
         a.ControlCenter.RetryInterval == b.ControlCenter.RetryInterval &&
         a.HealthCheck.DeviceCheckInterval == b.HealthCheck.DeviceCheckInterval &&
         a.HealthCheck.ProxyCheckInterval == b.HealthCheck.ProxyCheckInterval &&
         a.HealthCheck.HeartbeatTimeout == b.HealthCheck.HeartbeatTimeout && a.State.File == b.State.File &&
         a.Log.Level == b.Log.Level && a.Log.File == b.Log.File && a.Log.MaxSizeMB == b.Log.MaxSizeMB &&
         a.AutoProvision == b.AutoProvision;
}

// The comment lines after a node's last entry, at any depth, in file order.
std::vector<std::string> Closing(const yaml::Node& n) {
  std::vector<std::string> out;
  if ((n.kind == yaml::Kind::Sequence || n.kind == yaml::Kind::Mapping) && !n.content.empty()) {
    out = Closing(*n.content.back());
    if (n.kind == yaml::Kind::Mapping) {
      const auto& key = n.content[n.content.size() - 2]->foot;
      out.insert(out.end(), key.begin(), key.end());
    }
  }
  out.insert(out.end(), n.foot.begin(), n.foot.end());
  return out;
}

// The tree without the top-level allowed_agents entries, whose value the save
// replaces; false when the tree has no top-level mapping. Comments after the
// old list that a blank line parts from the next key close the section: the
// save keeps them, after the new list.
bool DropAgents(yaml::Stream& s, bool original) {
  if (s.docs.empty() || s.docs[0]->content.empty()) return false;
  yaml::Node* root = s.docs[0]->content[0].get();
  if (root->kind != yaml::Kind::Mapping) return false;
  auto& c = root->content;
  bool first = true;
  for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
    if (c[i]->kind != yaml::Kind::Scalar || c[i]->value != "allowed_agents") continue;
    const bool parted = i + 2 < c.size() && !c[i + 2]->head.empty() && c[i + 2]->head.front().empty();
    if (original && first && parted) {
      std::vector<std::string> closing = Closing(*c[i + 1]);
      c[i]->foot.insert(c[i]->foot.begin(), closing.begin(), closing.end());
    }
    c[i + 1] = yaml::NewSequence();
    first = false;
  }
  return true;
}

bool HasAnchorOrAlias(const yaml::NodePtr& n) {
  if (!n) return false;
  if (!n->anchor.empty() || n->kind == yaml::Kind::Alias) return true;
  for (const auto& c : n->content) {
    if (HasAnchorOrAlias(c)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [before, err] = fc::ParseConfig(text);
  if (err || before.AllowedAgents.empty()) return 0;  // the daemon does not start on it

  const std::string path = ScratchDir() + "/config.yaml";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    FUZZ_CHECK(f.good(), "cannot write the scratch file");
  }
  fc::ConfigManager cm(path);
  auto [loaded, loadErr] = cm.Load();
  FUZZ_CHECK(!loadErr, "text that parses does not load from a file");

  std::vector<fc::AgentCredential> agents = AgentsFrom(text);
  FUZZ_CHECK(!cm.ReplaceAllAgents(agents), "a non-empty list is refused");
  if (cm.Save()) {
    // A refused save leaves the file as it was.
    auto [same, readErr] = ferrolane::fs::ReadFile(path);
    FUZZ_CHECK(!readErr && same == text, "a failed save changed the file");
    return 0;
  }

  auto [saved, readErr] = ferrolane::fs::ReadFile(path);
  FUZZ_CHECK(!readErr, "the saved file cannot be read");
  auto [after, afterErr] = fc::ParseConfig(saved);
  if (afterErr) std::fprintf(stderr, "%s\n--- saved:\n%s\n", afterErr.Message().c_str(), saved.c_str());
  FUZZ_CHECK(!afterErr, "the saved file does not load");
  FUZZ_CHECK(after.AllowedAgents == agents, "the saved list reads back differently");
  FUZZ_CHECK(SameApartFromAgents(before, after), "a setting changed in the save");

  auto [t1, e1] = yaml::Parse(text);
  auto [t2, e2] = yaml::Parse(saved);
  FUZZ_CHECK(!e1 && !e2, "a tree that loaded does not parse");
  // Anchors inside the old list may be copied into the aliases naming them.
  bool aliases = false;
  for (const auto& d : t1.docs) aliases = aliases || HasAnchorOrAlias(d);
  if (DropAgents(t1, true) && DropAgents(t2, false) && !aliases) {
    std::string d = yaml::Difference(t1, t2);
    if (!d.empty()) std::fprintf(stderr, "%s\n--- saved:\n%s\n", d.c_str(), saved.c_str());
    FUZZ_CHECK(d.empty(), "a key, value or comment outside the list was lost");
  }
  return 0;
}

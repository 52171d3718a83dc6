// The owner of the configuration file's path and of the record last loaded
// from it; edits the allowed_agents list and writes it back into the file
// without losing the file's comments and other keys.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "pkg/fs/file.h"

namespace ferrolane::core {

class ConfigManager {
 public:
  // ops: how the file is replaced on Save (tests inject failures).
  explicit ConfigManager(std::string path, fs::FileOps& ops = fs::SystemFileOps());

  // Reads the file afresh; on success the new record becomes Cfg.
  Result<std::shared_ptr<GatewayConfig>> Load();

  Error Save();
  // A copy of the in-memory list; nullopt when no record is loaded.
  std::optional<std::vector<AgentCredential>> GetAgents() const;
  Error AddOrUpdateAgent(const std::string& key, const std::string& secret, const std::string& agentID,
                         const std::string& agentName);
  Error DeleteAgent(const std::string& agentID);
  Error ReplaceAllAgents(std::vector<AgentCredential> agents);

  const std::string& Path() const { return path; }

 private:
  const std::string path;
  fs::FileOps* ops;
  mutable std::shared_mutex mu;
  std::shared_ptr<GatewayConfig> Cfg;
};

std::unique_ptr<ConfigManager> NewConfigManager(const std::string& path);

}  // namespace ferrolane::core

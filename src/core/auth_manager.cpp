#include "core/auth_manager.h"

#include <mutex>

namespace ferrolane::core {

AuthManager::AuthManager(std::vector<AgentCredential> credentials) : validKeys(std::move(credentials)) {}

Result<AgentCredential> AuthManager::Validate(const std::string& key, const std::string& secret) const {
  std::shared_lock lock(mu);
  // The first static entry with the key decides, even when a dynamic
  // credential with the same key exists.
  for (const auto& c : validKeys) {
    if (c.APIKey != key) continue;
    if (c.APISecret == secret) return {c, {}};
    return {{}, Error::New("invalid api_secret")};
  }
  if (auto it = dynamicKeys.find(key); it != dynamicKeys.end()) {
    if (it->second.APISecret == secret) return {it->second, {}};
    return {{}, Error::New("invalid api_secret")};
  }
  return {{}, Error::New("invalid api_key: device not registered in config")};
}

void AuthManager::AddDynamicCredential(const std::string& key, const std::string& secret,
                                       const std::string& agentID, const std::string& agentName) {
  std::unique_lock lock(mu);
  dynamicKeys[key] = AgentCredential{key, secret, agentID, agentName};
}

void AuthManager::UpdateAgentCredentials(std::vector<AgentCredential> credentials) {
  std::unique_lock lock(mu);
  validKeys = std::move(credentials);
}

std::pair<std::vector<AgentCredential>, std::vector<AgentCredential>> AuthManager::GetCredentials() const {
  std::shared_lock lock(mu);
  std::vector<AgentCredential> dynamic;
  dynamic.reserve(dynamicKeys.size());
  for (const auto& [key, c] : dynamicKeys) dynamic.push_back(c);
  return {validKeys, std::move(dynamic)};
}

std::unique_ptr<AuthManager> NewAuthManager(std::vector<AgentCredential> credentials) {
  return std::make_unique<AuthManager>(std::move(credentials));
}

}  // namespace ferrolane::core

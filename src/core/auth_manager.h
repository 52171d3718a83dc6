// The credential authority: which API key and secret pairs the gateway
// accepts. Static credentials come from the configuration's allowed_agents;
// dynamic ones are learnt at run time and live only in memory.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace ferrolane::core {

// Every credential the authority holds has a key, a secret and an agent ID;
// "missing required fields (api_key, api_secret, agent_id)" otherwise.
Error CheckCredential(const AgentCredential& c);

// A fresh secret for a credential the gateway makes up itself: 128 bits
// from the kernel's random source, in hex.
std::string RandomSecret();

class AuthManager {
 public:
  explicit AuthManager(std::vector<AgentCredential> credentials);

  // A copy of the matching credential, or "invalid api_secret" /
  // "invalid api_key: device not registered in config". An empty key or
  // secret matches nothing.
  Result<AgentCredential> Validate(const std::string& key, const std::string& secret) const;
  // Both refuse incomplete credentials (CheckCredential) and then change
  // nothing.
  Error AddDynamicCredential(const std::string& key, const std::string& secret, const std::string& agentID,
                             const std::string& agentName);
  // The whole credential, SelfKeyed included.
  Error AddDynamicCredential(const AgentCredential& credential);
  // Whether key names a credential the gateway made up itself.
  bool IsSelfKeyed(const std::string& key) const;
  Error UpdateAgentCredentials(std::vector<AgentCredential> credentials);
  // Copies: the static list in order, the dynamic ones in no set order.
  std::pair<std::vector<AgentCredential>, std::vector<AgentCredential>> GetCredentials() const;

 private:
  mutable std::shared_mutex mu;
  std::vector<AgentCredential> validKeys;
  std::map<std::string, AgentCredential> dynamicKeys;
};

std::unique_ptr<AuthManager> NewAuthManager(std::vector<AgentCredential> credentials);

}  // namespace ferrolane::core

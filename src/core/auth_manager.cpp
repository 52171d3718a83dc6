/*
 * Checks API key and secret pairs against two stores that share one mutex: a static list, replaced
 * as a whole, and a map of dynamic credentials keyed by API key. Lookups take the lock shared and
 * hand out copies, so a caller keeps no reference into guarded data. Changes check the credentials
 * first and hold the lock exclusively just for the write.
 */
#include "core/auth_manager.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace ferrolane::core {

Error CheckCredential(const AgentCredential& c) {
  if (c.APIKey.empty() || c.APISecret.empty() || c.AgentID.empty()) {
    return Error::New("missing required fields (api_key, api_secret, agent_id)");
  }
  return {};
}

std::string RandomSecret() {
  unsigned char raw[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on at offset got until all 16
  // are filled.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    // An interrupting signal is no failure: this test must come before the abort below, which
    // would also catch it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no secret is better than a guessable one
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: the byte 0x3f becomes "3f", and 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

AuthManager::AuthManager(std::vector<AgentCredential> credentials) : validKeys(std::move(credentials)) {}

Result<AgentCredential> AuthManager::Validate(const std::string& key, const std::string& secret) const {
  if (key.empty()) return {{}, Error::New("invalid api_key: device not registered in config")};
  if (secret.empty()) return {{}, Error::New("invalid api_secret")};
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

Error AuthManager::AddDynamicCredential(const std::string& key, const std::string& secret,
                                        const std::string& agentID, const std::string& agentName) {
  return AddDynamicCredential(AgentCredential{key, secret, agentID, agentName});
}

Error AuthManager::AddDynamicCredential(const AgentCredential& credential) {
  if (Error err = CheckCredential(credential)) return err;
  std::unique_lock lock(mu);
  // Replaces an earlier dynamic entry with the same key; a static entry with that key still wins
  // in Validate.
  dynamicKeys[credential.APIKey] = credential;
  return {};
}

bool AuthManager::IsSelfKeyed(const std::string& key) const {
  std::shared_lock lock(mu);
  auto it = dynamicKeys.find(key);
  return it != dynamicKeys.end() && it->second.SelfKeyed;
}

Error AuthManager::UpdateAgentCredentials(std::vector<AgentCredential> credentials) {
  // All entries are checked before the swap, so one incomplete credential leaves the old list in
  // force. An empty list passes and removes the static credentials; the dynamic ones stay.
  for (const auto& c : credentials) {
    if (Error err = CheckCredential(c)) return err;
  }
  std::unique_lock lock(mu);
  validKeys = std::move(credentials);
  return {};
}

std::pair<std::vector<AgentCredential>, std::vector<AgentCredential>> AuthManager::GetCredentials() const {
  // One lock covers both copies, so they show the same moment.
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

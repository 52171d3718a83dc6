// Who may call the control centre: the known agents, the request signature
// over the exact body bytes, the timestamp window and single-use nonces.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ferrolane::cc {

struct Agent {
  std::string key;
  std::string secret;
  std::string id;
  std::string name;
};

struct Verdict {
  int httpStatus = 200;  // 401 when refused
  int code = 0;
  std::string message;
  Agent agent;  // valid when code is 0
};

// Envelope codes of refused requests.
enum RefusalCode {
  kMissingHeaders = 1001,
  kUnknownAgent = 1002,
  kBadSignature = 1003,
  kStaleTimestamp = 1004,
  kReplayedNonce = 1005,
};

class Gatekeeper {
 public:
  // vouchSelfKeyed: an agent missing from the list is accepted when its
  // requests are signed with its own key as the secret (the identities a
  // gateway makes up for the router clients it provisions itself).
  Gatekeeper(const std::vector<Agent>& agents, bool vouchSelfKeyed, std::int64_t windowMillis);

  Verdict Check(const std::string& key, const std::string& signature, const std::string& timestamp,
                const std::string& nonce, const std::string& body, std::int64_t nowMillis);

  // A stand-in for a key that may double as a secret.
  static std::string Fingerprint(const std::string& key);

 private:
  bool rememberNonce(const std::string& key, const std::string& nonce, std::int64_t nowMillis);

  std::unordered_map<std::string, Agent> agents_;
  bool vouchSelfKeyed_;
  std::int64_t window_;
  std::mutex mu_;
  std::unordered_set<std::string> nonces_;
  std::deque<std::pair<std::int64_t, std::string>> nonceExpiry_;  // in order of expiry
};

std::string Sign(const std::string& body, const std::string& timestamp, const std::string& secret);

}  // namespace ferrolane::cc

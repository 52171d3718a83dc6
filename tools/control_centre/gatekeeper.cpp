/*
 * Decides whether a signed request is accepted and as which agent. Check goes from the cheap tests
 * to the dear ones: headers present and well formed, timestamp within the window, key known,
 * signature equal to the one Sign computes, and last the nonce. The nonce memory is shared between
 * calls under mu_; the agent table is filled in the constructor and only read afterwards, so it
 * needs no lock.
 */
#include "gatekeeper.h"

#include <cctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace ferrolane::cc {

std::string Sign(const std::string& body, const std::string& timestamp, const std::string& secret) {
  // Check admits only digits as timestamp, so the last newline always marks where the body ends.
  std::string msg = body + "\n" + timestamp;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.c_str(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  // Base64 turns 3 bytes into 4 characters, plus one for the closing NUL. The 32-byte MAC gives 44
  // characters, and n does not count the NUL.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

std::string Gatekeeper::Fingerprint(const std::string& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "self-keyed:";
  // Six bytes of the digest make 12 hex digits, enough to tell keys apart in practice without
  // showing the key.
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

Gatekeeper::Gatekeeper(const std::vector<Agent>& agents, bool vouchSelfKeyed, std::int64_t windowMillis)
    : vouchSelfKeyed_(vouchSelfKeyed), window_(windowMillis) {
  // When a key is listed twice, the later entry wins.
  for (const auto& a : agents) agents_[a.key] = a;
}

namespace {

Verdict refuse(int code, std::string message) { return Verdict{401, code, std::move(message), {}}; }

bool parseMillis(const std::string& s, std::int64_t& out) {
  // Any 18-digit number fits in 64 bits, so the sum below cannot overflow; signs and spaces are
  // refused as non-digits.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool sameText(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes the same time wherever the texts differ; it needs equal lengths, hence the
  // size test first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Verdict Gatekeeper::Check(const std::string& key, const std::string& signature, const std::string& timestamp,
                          const std::string& nonce, const std::string& body, std::int64_t nowMillis) {
  if (key.empty() || signature.empty() || timestamp.empty() || nonce.empty()) {
    return refuse(kMissingHeaders, "missing signing headers");
  }
  if (nonce.size() > 128) return refuse(kMissingHeaders, "malformed nonce");
  std::int64_t ts = 0;
  if (!parseMillis(timestamp, ts)) return refuse(kMissingHeaders, "malformed timestamp");
  if (ts < nowMillis - window_ || ts > nowMillis + window_) {
    return refuse(kStaleTimestamp, "timestamp outside the accepted window");
  }

  Agent agent;
  // The list comes first, so a listed agent must sign with its own secret even when self-keyed
  // agents are vouched for.
  if (auto it = agents_.find(key); it != agents_.end()) {
    agent = it->second;
  } else if (vouchSelfKeyed_) {
    agent = Agent{key, key, Fingerprint(key), "self-keyed"};
  } else {
    return refuse(kUnknownAgent, "unknown api key");
  }
  if (!sameText(Sign(body, timestamp, agent.secret), signature)) return refuse(kBadSignature, "bad signature");
  // Only a verified request may spend a nonce.
  if (!rememberNonce(key, nonce, nowMillis)) return refuse(kReplayedNonce, "nonce already used");
  return Verdict{200, 0, "ok", agent};
}

bool Gatekeeper::rememberNonce(const std::string& key, const std::string& nonce, std::int64_t nowMillis) {
  std::lock_guard lock(mu_);
  // The strict comparison keeps an entry through its last millisecond, when a timestamp one window
  // ahead at first use would still pass.
  while (!nonceExpiry_.empty() && nonceExpiry_.front().first < nowMillis) {
    nonces_.erase(nonceExpiry_.front().second);
    nonceExpiry_.pop_front();
  }
  std::string entry = key + '\n' + nonce;
  if (!nonces_.insert(entry).second) return false;
  // A timestamp accepted now stays acceptable for at most two windows.
  nonceExpiry_.emplace_back(nowMillis + 2 * window_, std::move(entry));
  return true;
}

}  // namespace ferrolane::cc

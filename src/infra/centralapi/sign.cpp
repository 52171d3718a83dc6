/*
 * Computes keyed Base64 signatures and random UUID text through OpenSSL; both functions keep no
 * state between calls.
 */
#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "infra/centralapi/client.h"

namespace ferrolane::centralapi {

std::string signRequest(std::string_view body, std::int64_t timestamp, std::string_view secret) {
  std::string msg;
  // Room for the newline and the longest 64-bit decimal: a sign plus 19 digits, 20 characters.
  msg.reserve(body.size() + 21);
  msg.append(body);
  msg.push_back('\n');
  msg.append(std::to_string(timestamp));

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // An empty view may carry a null pointer, which HMAC would take as "no key".
  const char* key = secret.empty() ? "" : secret.data();
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen);

  // Base64 turns 3 bytes into 4 characters: the 32-byte digest gives 44, and EVP_EncodeBlock adds
  // a NUL that n leaves out.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> out{};
  int n = EVP_EncodeBlock(out.data(), mac, static_cast<int>(macLen));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string newNonce(const RandomSource& random) {
  unsigned char b[16];
  bool ok = random ? random(b, sizeof b) : RAND_bytes(b, sizeof b) == 1;
  if (!ok) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Two digits per byte give groups of 8, 4, 4, 4 and 12 digits, 36 characters with the hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

}  // namespace ferrolane::centralapi

// The control-centre client: signed JSON requests over HTTPS and the five
// proxy lease operations built on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/types.h"

namespace ferrolane::centralapi {

class httpTransport;

// HMAC-SHA-256 over body + "\n" + the decimal timestamp, keyed with the
// secret, in standard padded Base64 (44 characters).
std::string signRequest(std::string_view body, std::int64_t timestamp, std::string_view secret);

// Fills the buffer with cryptographically random bytes; false when the source
// could not supply them.
using RandomSource = std::function<bool(unsigned char* buf, std::size_t n)>;

// A fresh version 4 UUID, lower-case with hyphens; empty when the random
// source failed.
std::string newNonce(const RandomSource& random);

struct Options {
  std::chrono::milliseconds timeout{10000};  // overall limit of one exchange
  std::size_t maxResponseBytes = 1 << 20;    // a longer answer body is a read failure
  RandomSource random;                       // empty: the system's source
};

class CentralAPI : public core::CentralClient {
 public:
  // Decodes the envelope's "result"; called only when it is present and not
  // null.
  using ResultDecoder = std::function<Error(const jsonx::json& result)>;

  explicit CentralAPI(std::string baseURL, Options opts = {});
  ~CentralAPI() override;
  CentralAPI(const CentralAPI&) = delete;
  CentralAPI& operator=(const CentralAPI&) = delete;

  Result<std::shared_ptr<core::ProxyConfig>> AcquireProxy(const Context& ctx, const core::AgentCredential& cred,
                                                          const std::string& sessionID,
                                                          const std::string& province,
                                                          const std::string& city) override;
  Result<std::int64_t> RenewProxy(const Context& ctx, const core::AgentCredential& cred,
                                  const std::string& proxyID, const std::string& sessionID) override;
  Error ReleaseProxy(const Context& ctx, const core::AgentCredential& cred, const std::string& proxyID) override;
  Result<std::shared_ptr<core::ProxyConfig>> ReportFault(const Context& ctx, const core::AgentCredential& cred,
                                                         const std::string& proxyID,
                                                         const std::string& errorType,
                                                         const std::string& errorMessage) override;
  Error AgentHeartbeat(const Context& ctx, const core::AgentCredential& cred,
                       const jsonx::ordered_json& payload) override;

  // One signed exchange. cred, body and out may each be absent (nullptr /
  // empty); without a body the two bytes "{}" are sent.
  Error doRequest(const Context& ctx, std::string_view method, std::string_view path,
                  const core::AgentCredential* cred, const jsonx::ordered_json* body, const ResultDecoder& out);

 private:
  std::string baseURL;
  std::chrono::milliseconds timeout;
  std::unique_ptr<httpTransport> httpClient;
  RandomSource random;
};

// Reads an answer body: the envelope, then its "result" through out when
// present and not null.
Error decodeAnswer(std::string_view body, const CentralAPI::ResultDecoder& out);

// The results of the lease operations.
Error decodeAcquireResult(const jsonx::json& r, core::ProxyConfig& p);
Error decodeRenewResult(const jsonx::json& r, std::int64_t& expireAt);
Error decodeFaultResult(const jsonx::json& r, std::shared_ptr<core::ProxyConfig>& replacement);

std::unique_ptr<CentralAPI> NewCentralAPI(const std::string& baseURL);
std::unique_ptr<CentralAPI> NewCentralAPI(const std::string& baseURL, Options opts);

}  // namespace ferrolane::centralapi

// The credentials the authority accepts right now.
#include "api/credential_view.h"
#include "api/server.h"
#include "core/auth_manager.h"

namespace ferrolane::api {

namespace {
// Lists the authority's static and dynamic credentials as JSON, masking each secret on the way;
// the configuration's agent listing uses the same masking.
constexpr std::size_t kLongSecret = 16;
}  // namespace

std::string MaskSecret(const std::string& secret) {
  if (secret.empty()) return "";
  // A secret of 15 bytes shows nothing of itself, one of 16 its last two; neither mask tells the
  // length.
  if (secret.size() < kLongSecret) return "******";
  return "****" + secret.substr(secret.size() - 2);
}

ordered_json MaskedCredentials(const std::vector<core::AgentCredential>& creds) {
  ordered_json list = ordered_json::array();
  // Copied on purpose: masking must not touch the caller's list.
  for (core::AgentCredential c : creds) {
    c.APISecret = MaskSecret(c.APISecret);
    list.push_back(core::ToJSON(c));
  }
  return list;
}

void GatewayAPI::HandleAuthStatus(Writer& w, Request&) {
  auto [statics, dynamics] = auth->GetCredentials();
  ordered_json result = ordered_json::object();
  result["dynamic"] = MaskedCredentials(dynamics);
  result["static"] = MaskedCredentials(statics);
  WriteOK(w, "获取凭证列表成功", std::move(result));
}

}  // namespace ferrolane::api

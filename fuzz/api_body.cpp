// The local API's request bodies, decoded the way the agent and credential
// handlers decode them: the registration record, the heartbeat and
// unregistration record, one credential and a list of credentials. Whatever
// decodes must also survive being written back out as JSON.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "api/http_util.h"
#include "core/types.h"
#include "fuzz/check.h"
#include "pkg/jsonx/jsonx.h"
#include "pkg/jsonx/member.h"

namespace api = ferrolane::api;
namespace fc = ferrolane::core;
using ferrolane::jsonx::json;

namespace {

void DecodeRecord(const json& v, std::initializer_list<std::string_view> keys) {
  if (api::ExpectObject(v, "record")) return;
  for (std::string_view key : keys) {
    std::string out;
    if (ferrolane::jsonx::ReadMember(v, key, out)) return;
  }
}

void RoundTrip(const fc::AgentCredential& c) {
  std::string text = ferrolane::jsonx::Marshal(fc::ToJSON(c));
  json back = json::parse(text, nullptr, false);
  FUZZ_CHECK(!back.is_discarded(), "a credential is written as invalid JSON");
  fc::AgentCredential again;
  FUZZ_CHECK(!fc::FromJSON(back, again) && again == c, "a credential does not read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [v, err] = api::DecodeBody(body);
  if (err) {
    FUZZ_CHECK(!err.Message().empty(), "a refusal without a reason");
    // The reason is sent back inside a JSON answer.
    ferrolane::jsonx::Marshal(ferrolane::jsonx::ordered_json{{"message", err.Message()}});
    return 0;
  }
  DecodeRecord(v, {"api_key", "api_secret", "agent_id", "agent_name", "mac", "ip", "province", "city"});
  DecodeRecord(v, {"api_key", "api_secret", "mac"});

  if (!api::ExpectObject(v, "AgentCredential") && !v.is_null()) {
    fc::AgentCredential c;
    if (!fc::FromJSON(v, c)) RoundTrip(c);
  }
  if (v.is_array()) {
    for (const json& item : v) {
      if (api::ExpectObject(item, "AgentCredential") || item.is_null()) continue;
      fc::AgentCredential c;
      if (fc::FromJSON(item, c)) break;
      RoundTrip(c);
    }
  }
  // The state file and the lease records share the same member readers.
  fc::ProxyConfig p;
  fc::ActiveDevice d;
  fc::FromJSON(v, p);
  fc::FromJSON(v, d);
  return 0;
}

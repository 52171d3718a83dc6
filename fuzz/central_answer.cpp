// The control centre's answers: the envelope, then the result of each lease
// operation, each decoded from the one envelope as the client does for the
// operation it made. A lease that decodes is written into the state file as
// JSON.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/types.h"
#include "fuzz/check.h"
#include "infra/centralapi/client.h"
#include "pkg/jsonx/jsonx.h"

namespace ca = ferrolane::centralapi;
namespace fc = ferrolane::core;
using ferrolane::Error;
using ferrolane::jsonx::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  fc::ProxyConfig lease;
  std::int64_t expireAt = 0;
  std::shared_ptr<fc::ProxyConfig> replacement;
  Error err = ca::decodeAnswer(body, [&](const json& r) {
    if (!ca::decodeAcquireResult(r, lease)) ferrolane::jsonx::Marshal(fc::ToJSON(lease));
    (void)ca::decodeRenewResult(r, expireAt);
    return ca::decodeFaultResult(r, replacement);
  });
  FUZZ_CHECK(!replacement || !err, "a replacement from a failed answer");
  if (replacement) {
    FUZZ_CHECK(replacement->Protocol == "socks5", "a replacement without its protocol");
    ferrolane::jsonx::Marshal(fc::ToJSON(*replacement));
  }
  // Release and heartbeat read the envelope alone: its refusals are these.
  if (err) FUZZ_CHECK(!err.Message().empty(), "an error without a message");
  return 0;
}

// A relay instance's figures answer, as the daemon reads it: whatever the
// bytes, the reader either refuses them or takes figures that the relay's own
// writer puts back into an answer the reader takes the same way.
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "infra/system/instance_traffic.h"
#include "relay/stats.h"

namespace relay = ferrolane::relay;
using ferrolane::system::ParseInstanceTraffic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [t, err] = ParseInstanceTraffic(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err) return 0;
  char line[160];
  relay::Stats s;
  s.bytesOut = t.BytesOut;
  s.bytesIn = t.BytesIn;
  s.connections = t.Connections;
  s.udpAssociations = t.UDPAssociations;
  const std::size_t n = relay::FormatStats(s, line, sizeof line);
  FUZZ_CHECK(n > 0, "figures that do not fit their line");
  auto [back, backErr] = ParseInstanceTraffic(std::string_view(line, n));
  FUZZ_CHECK(!backErr && back == t, "figures that do not read back");
  return 0;
}

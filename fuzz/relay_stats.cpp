// The line a relay instance answers its traffic figures with, as the daemon
// reads it: nothing may be read past the bytes, and a line taken must say
// the same once written back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "relay/stats.h"

namespace relay = ferrolane::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> in(data, data + size);
  relay::Stats s;
  if (!relay::ParseStats(in.data(), in.size(), s)) return 0;
  char line[160];
  std::size_t n = relay::FormatStats(s, line, sizeof line);
  FUZZ_CHECK(n > 0, "figures that do not fit their line");
  relay::Stats back;
  FUZZ_CHECK(relay::ParseStats(line, n, back) && back.bytesOut == s.bytesOut && back.bytesIn == s.bytesIn &&
                 back.connections == s.connections && back.udpAssociations == s.udpAssociations,
             "a line that does not read back");
  return 0;
}

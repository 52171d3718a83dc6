/*
 * Formats a relay's traffic figures as one line of JSON in the caller's buffer.
 */
#include "relay/stats.h"

#include <cinttypes>
#include <cstdio>

namespace ferrolane::relay {

std::size_t FormatStats(const Stats& s, char* out, std::size_t cap) {
  int n = std::snprintf(out, cap,
                        "{\"bytes_out\":%" PRIu64 ",\"bytes_in\":%" PRIu64 ",\"connections\":%" PRIu64
                        ",\"udp_associations\":%" PRIu64 "}\n",
                        s.bytesOut, s.bytesIn, s.connections, s.udpAssociations);
  // snprintf returns the full length wanted, so n equal to cap already means the newline was cut.
  return n > 0 && static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : 0;
}

}  // namespace ferrolane::relay

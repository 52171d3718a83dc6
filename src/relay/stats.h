// A relay instance's traffic figures for its device, as it answers them on
// its unix socket: one line of JSON per connection, e.g.
// {"bytes_out":N,"bytes_in":N,"connections":N,"udp_associations":N}
// bytes_out: from the device; bytes_in: to it; connections: open TCP
// connections; udp_associations: open UDP associations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrolane::relay {

struct Stats {
  std::uint64_t bytesOut = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t connections = 0;
  std::uint64_t udpAssociations = 0;
};

// Writes the line (with its newline) into out; its length, 0 if cap is short.
std::size_t FormatStats(const Stats& s, char* out, std::size_t cap);

}  // namespace ferrolane::relay

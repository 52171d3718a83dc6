// A relay instance's traffic figures for its device, and the client side of
// the unix socket it answers them on: one line of JSON per connection, e.g.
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

// Reads a line as FormatStats writes it (keys in any order, blanks
// allowed); false unless all four keys hold non-negative integers.
bool ParseStats(const char* text, std::size_t n, Stats& out);

// Connects to the instance's socket at path and reads its line, waiting at
// most timeoutMs in all. False (errno set) when there is no answer in time
// or it does not parse.
bool ReadStats(const char* path, int timeoutMs, Stats& out);

}  // namespace ferrolane::relay

/*
 * Turns text in the format of /proc files, and a list of network interfaces, into plain values.
 * Nothing here opens a file or keeps state: the caller passes the text in, and the functions can
 * be called in any order. ForEachLine cuts the text into lines, Fields cuts a line into words, and
 * Atoi reads the word after the label. Input that is missing or malformed gives zero or an empty
 * string instead of an error.
 */
#include "api/sysinfo.h"

#include <cctype>

namespace ferrolane::api {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into line, so they are valid only as long as the text behind it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A decimal integer, or 0 when the text is not one.
std::int64_t Atoi(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return 0;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Tests before multiplying, since signed overflow is undefined: 9223372036854775807 still
    // passes, one more gives 0.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

template <typename F>
void ForEachLine(std::string_view text, F fn) {
  std::size_t start = 0;
  // With <= a text that ends in a newline yields one more, empty line, and an empty text yields
  // one; the callbacks must accept that.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string FormatUptime(std::int64_t seconds) {
  if (seconds <= 0) return "0s";
  std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Once there are hours, zero minutes are written too: 3605 gives 1h0m5s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::string ParseLoadAvg(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  std::string_view trimmed = text.substr(b, e - b);
  return std::string(trimmed.substr(0, trimmed.find(' ')));
}

MemInfo ParseMemInfo(std::string_view text) {
  MemInfo m;
  ForEachLine(text, [&](std::string_view line) {
    auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
    auto f = Fields(line);
    std::int64_t* target = nullptr;
    if (starts("MemTotal:")) {
      target = &m.total;
    } else if (starts("MemAvailable:")) {
      target = &m.free;
    } else if (m.free == 0 && starts("MemFree:")) {
      // MemFree counts only until MemAvailable has been seen, and MemAvailable overwrites it, so
      // the order of the two lines does not matter.
      target = &m.free;
    }
    // The kernel reports these sizes in kB, hence the factor 1024.
    if (target != nullptr && f.size() >= 2) *target = Atoi(f[1]) * 1024;
  });
  return m;
}

ProcessCounters ParseProcessStatus(std::string_view text) {
  ProcessCounters c;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return;
    if (f[0] == "RssAnon:") c.allocBytes = Atoi(f[1]) * 1024;
    if (f[0] == "VmRSS:") c.sysBytes = Atoi(f[1]) * 1024;
    if (f[0] == "Threads:") c.tasks = Atoi(f[1]);
  });
  if (c.tasks < 1) c.tasks = 1;
  return c;
}

std::string RouterMAC(const std::vector<core::HostInterface>& ifaces, const std::string& lanInterface) {
  std::string mac;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || !i.HasHardwareAddress()) continue;
    mac = i.mac;
    for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Each usable interface overwrites the one before; stopping here keeps the LAN interface's
    // address from being replaced by a later one.
    if (!lanInterface.empty() && i.name == lanInterface) break;
  }
  return mac;
}

const char* BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__mips__) && defined(__MIPSEL__)
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace ferrolane::api

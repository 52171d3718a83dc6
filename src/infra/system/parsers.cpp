/*
 * Turns the text printed by router scripts into typed records. Each record parser cuts the output
 * with Lines, which trims the lines and drops blank ones, then takes a line apart with Fields,
 * Scanner or a split at "=". SpaceAt decides what counts as white space for all of them.
 * ParseTCPConnectionStats fails as a whole on a bad line, whereas the device, lease and station
 * parsers skip lines that are too short or of the wrong shape. Lines, Fields and TrimSpace return
 * views into their argument, so that text must outlive them.
 */
#include "infra/system/parsers.h"

#include <limits>

#include "pkg/text/quote.h"

namespace ferrolane::system {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character at i, 0 when there is none.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return IsSpaceRune(s[i]) ? 1 : 0;
  text::Rune r = text::DecodeRune(s, i);
  return r.valid && IsSpaceRune(r.value) ? r.size : 0;
}

std::vector<std::string_view> Lines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimSpace(output.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string UpperASCII(std::string_view s) { return core::ToUpper(std::string(s)); }

// A scanner over one line in the manner of a scanf-style format: blanks in
// the pattern match any run of blanks, integers may carry a sign.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipBlanks() {
    while (pos_ < s_.size()) {
      std::size_t n = SpaceAt(s_, pos_);
      if (n == 0) return;
      pos_ += n;
    }
  }

  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // The first non-digit ends the number, so "17x" gives 17 and leaves "x" unread. nullopt means
  // that digits are missing or that ParseInt64 found the value out of range; the position is not
  // put back in either case.
  std::optional<std::int64_t> Int() {
    SkipBlanks();
    std::size_t start = pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    std::size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return std::nullopt;
    return ParseInt64(s_.substr(start, pos_ - start));
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one character: at most 3 continuation bytes.
    std::size_t k = end - 1;
    while (k > begin && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // For a text ending in U+3000 (bytes E3 80 80), k stops at E3, n is 3 and k + n equals end, so
    // all three bytes go. If the character at k does not reach exactly to end, the tail is not a
    // space and stays.
    std::size_t n = SpaceAt(s, k);
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Refuses the digit before v * 10 - d could overflow. Take v = -922337203685477580: d = 8
    // gives the bound -922337203685477580 and passes, ending exactly at kMin; d = 9 gives
    // -922337203685477579, because the division rounds towards zero, and fails.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart: 9223372036854775808 is valid only with a minus
    // sign.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

Result<core::TCPConnectionStats> ParseTCPConnectionStats(std::string_view output, const std::string& serverIP,
                                                        std::int64_t port) {
  auto where = [&] { return serverIP + ":" + std::to_string(port) + ": "; };
  core::TCPConnectionStats st;
  for (std::string_view line : Lines(output)) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return {{}, Error::New("invalid TCP stats line for " + where() + text::Quote(line))};
    }
    auto value = ParseInt64(TrimSpace(line.substr(eq + 1)));
    if (!value) return {{}, Error::New("invalid TCP stats value for " + where() + text::Quote(line))};
    std::string key(TrimSpace(line.substr(0, eq)));
    // States takes every key, also those without a field of their own. If a key comes twice, the
    // later line wins in both places.
    st.States[key] = *value;
    if (key == "total") st.Total = *value;
    else if (key == "established") st.Established = *value;
    else if (key == "syn_sent") st.SynSent = *value;
    else if (key == "close_wait") st.CloseWait = *value;
    else if (key == "fin_wait1") st.FinWait1 = *value;
    else if (key == "last_ack") st.LastAck = *value;
    else if (key == "time_wait") st.TimeWait = *value;
    else if (key == "other") st.Other = *value;
    else if (key == "stale") st.Stale = *value;
  }
  return {std::move(st), {}};
}

std::vector<core::RouterConnectedDevice> ParseRouterConnectedDevices(std::string_view output) {
  std::vector<core::RouterConnectedDevice> out;
  for (std::string_view line : Lines(output)) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    core::RouterConnectedDevice d;
    d.IP = std::string(f[0]);
    for (std::size_t i = 1; i < f.size(); ++i) {
      // In "A dev br0 lladdr M STALE", the words "dev" and "lladdr" each take the next field
      // through ++i, and the last field becomes State. Without "lladdr" the MAC stays empty. A
      // keyword in last position has no value to take and is itself stored as State.
      bool hasNext = i + 1 < f.size();
      if (f[i] == "dev" && hasNext) {
        d.Interface = std::string(f[++i]);
      } else if (f[i] == "lladdr" && hasNext) {
        d.MAC = std::string(f[++i]);
      } else if (!hasNext) {
        d.State = std::string(f[i]);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<core::DHCPLease> ParseDHCPLeases(std::string_view output) {
  std::vector<core::DHCPLease> out;
  for (std::string_view line : Lines(output)) {
    auto f = Fields(line);
    if (f.size() < 4) continue;
    core::DHCPLease l;
    // A time stamp that does not begin with an integer becomes 0; the lease is kept all the same.
    l.Timestamp = Scanner(f[0]).Int().value_or(0);
    l.MAC = UpperASCII(f[1]);
    l.IP = std::string(f[2]);
    l.Hostname = f[3] == "*" ? "" : std::string(f[3]);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<core::WiFiClient> ParseWiFiClients(std::string_view output) {
  std::vector<core::WiFiClient> out;
  for (std::string_view line : Lines(output)) {
    if (line.size() < 17 || line[2] != ':' || line[5] != ':') continue;
    core::WiFiClient w;
    w.MAC = UpperASCII(line.substr(0, 17));
    // The rest is read step by step: " -52 dBm / -95 dBm" gives signal -52 and noise -95. Each
    // step needs the one before it, so a line that breaks off keeps what was read so far, and the
    // client is added even without a signal.
    Scanner sc(line.substr(17));
    if (auto signal = sc.Int()) {
      w.SignalDB = *signal;
      sc.SkipBlanks();
      if (sc.Literal("dBm")) {
        sc.SkipBlanks();
        if (sc.Literal("/")) {
          if (auto noise = sc.Int()) w.NoiseDB = *noise;
        }
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace ferrolane::system

// The recent log records kept in the ring, filtered by level, time and text.
#include <cstdlib>
#include <limits>
#include <optional>

#include "api/server.h"

namespace ferrolane::api {
namespace {

constexpr std::int64_t kDefaultLines = 100;
constexpr std::int64_t kMaxLines = 1000;

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> ParseInt(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  // Notes the sign and steps past it in one go; a second sign then fails the digit test below.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Refuses an empty text and a lone sign.
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int digit = s[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. With v at
    // 922337203685477580, a 7 still fits and an 8 is refused; since v holds the magnitude, the
    // lowest int64 is refused too.
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

// Reads exactly n digits at pos and fails if the text ends sooner. After a failure out may hold a
// partial value or none, so callers must not use it.
bool Digits(const std::string& s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + doe - 719468;
}

// Needs m from 1 to 12, as it indexes the table; the caller tests the month first.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "2006-01-02T15:04:05Z07:00", with an optional fraction of up to nine digits.
std::optional<logbuf::TimePoint> ParseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  // The length test stands before the first direct index, so the separators are never read past
  // the end.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // A leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const std::size_t n = i - start;
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t k = start; k < i; ++k) nanos = nanos * 10 + (s[k] - '0');
    // Scales the fraction to nanoseconds: ".25" gives 25 with n = 2, and seven more tens make
    // 250000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i + 1 == s.size() && s[i] == 'Z') {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted below: 12:00 at +02:00 has offset 7200 and becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The clock's range ends centuries before year 9999 does; instants beyond
  // it lie before or after every record all the same.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The second held back at each end leaves room for the fraction added below, which could
  // otherwise overflow.
  const std::int64_t maxSecs = duration_cast<seconds>(logbuf::TimePoint::max().time_since_epoch()).count() - 1;
  const std::int64_t minSecs = duration_cast<seconds>(logbuf::TimePoint::min().time_since_epoch()).count() + 1;
  if (secs > maxSecs) return logbuf::TimePoint::max();
  if (secs < minSecs) return logbuf::TimePoint::min();
  return logbuf::TimePoint{} +
         duration_cast<logbuf::TimePoint::duration>(seconds(secs) + std::chrono::nanoseconds(nanos));
}

}  // namespace

void GatewayAPI::HandleLogs(Writer& w, Request& r) {
  std::int64_t lines = kDefaultLines;
  if (r.HasParam("lines")) {
    auto n = ParseInt(r.Param("lines"));
    // Text that is no number, or a number below 1, leaves the default instead of failing the
    // request.
    if (n && *n >= 1) lines = *n;
  }
  if (lines > kMaxLines) lines = kMaxLines;

  logbuf::TimePoint since{};  // no time filter
  const std::string sinceText = r.Param("since");
  if (!sinceText.empty()) {
    // An unreadable time likewise leaves the filter off.
    if (auto t = ParseRFC3339(sinceText)) since = *t;
  }

  const std::vector<logbuf::Entry> found =
      logRing->Query(lines, r.Param("level"), since, r.Param("search"));
  ordered_json entries = ordered_json::array();
  for (const logbuf::Entry& e : found) entries.push_back(logbuf::ToJSON(e));

  ordered_json answer = ordered_json::object();
  answer["buffer_size"] = logRing->Count();
  answer["entries"] = std::move(entries);
  answer["success"] = true;
  // Counts the entries in this answer, after filtering, whereas buffer_size is the ring's own
  // count.
  answer["total"] = static_cast<std::int64_t>(found.size());
  WriteJSON(w, answer);
}

}  // namespace ferrolane::api

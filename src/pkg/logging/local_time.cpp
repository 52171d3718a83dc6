/*
 * Splits a time point into whole seconds, which go through the local time zone, and a fraction cut
 * to the wanted digits, then joins date, fraction and zone offset.
 */
#include "pkg/logging/local_time.h"

#include <time.h>

#include <cstdio>
#include <string_view>

namespace ferrolane::logging {

std::string FormatLocalTime(std::chrono::system_clock::time_point t, int digits, bool trim, bool colon) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the fraction is never negative.
  auto secs = floor<seconds>(t);
  long long frac = duration_cast<nanoseconds>(t - secs).count();
  // Cuts and does not round: 123456789 ns with 3 digits becomes 123.
  for (int i = digits; i < 9; ++i) frac /= 10;
  time_t tt = system_clock::to_time_t(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, frac);
  std::string_view fraction(buf, static_cast<std::size_t>(n));
  if (trim) {
    while (fraction.ends_with('0')) fraction.remove_suffix(1);
    if (fraction == ".") fraction = {};
  }
  // fraction points into buf, so it is copied out before buf is used again.
  out += fraction;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return out;
  }
  char sign = off < 0 ? '-' : '+';
  // An offset of -12600 seconds gives '-', then 3 and 30: "-0330".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
  out += buf;
  return out;
}

}  // namespace ferrolane::logging

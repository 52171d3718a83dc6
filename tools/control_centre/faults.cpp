/*
 * Picks at most one injected fault per request from a text file. With a path set, Next rereads the
 * file, draws a number from 0 to 99 and walks the parsed lines in file order; a file that cannot
 * be opened or holds no usable line gives no fault.
 */
#include "faults.h"

#include <fstream>
#include <sstream>

namespace ferrolane::cc {

std::vector<std::pair<int, Fault>> ParseFaults(const std::string& text) {
  static const std::pair<const char*, FaultMode> kModes[] = {
      {"fail", FaultMode::kFail}, {"garbage", FaultMode::kGarbage}, {"drop", FaultMode::kDrop},
      {"stall", FaultMode::kStall}, {"lost", FaultMode::kLost}};
  std::vector<std::pair<int, Fault>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    int percent = 0;
    std::int64_t stall = 1000;
    if (!(words >> name >> percent) || percent <= 0) continue;
    // A line without a third word keeps the 1000 set above.
    words >> stall;
    for (const auto& [n, m] : kModes) {
      if (name == n) out.push_back({percent, Fault{m, stall < 0 ? 0 : stall}});
    }
  }
  return out;
}

Fault FaultPlan::Next() {
  if (path_.empty()) return {};
  std::ifstream in(path_);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto faults = ParseFaults(text.str());
  if (faults.empty()) return {};
  int draw;
  {
    // Calls change only rng_, so the lock leaves out the file reading.
    std::lock_guard lock(mu_);
    draw = static_cast<int>(rng_() % 100);
  }
  for (const auto& [percent, fault] : faults) {
    if (draw < percent) return fault;
    // With lines of 30 and 20 percent, a draw of 45 misses the first, becomes 15 and takes the
    // second; 50 or more takes neither.
    draw -= percent;
  }
  return {};
}

const char* FaultName(FaultMode m) {
  switch (m) {
    case FaultMode::kNone: return "none";
    case FaultMode::kFail: return "fail";
    case FaultMode::kGarbage: return "garbage";
    case FaultMode::kDrop: return "drop";
    case FaultMode::kStall: return "stall";
    case FaultMode::kLost: return "lost";
  }
  return "?";
}

}  // namespace ferrolane::cc

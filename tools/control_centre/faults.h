// Injected misbehaviour for chaos tests: a file, read on every signed
// request, tells the centre to fail, stall, answer garbage or drop the
// connection for a share of the requests. Without the file it behaves.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace ferrolane::cc {

enum class FaultMode {
  kNone,
  kFail,     // 500 before the operation
  kGarbage,  // 200 with a body that is not JSON, before the operation
  kDrop,     // the connection closes without an answer, before the operation
  kStall,    // waits, then does the operation and answers normally
  kLost,     // does the operation, then closes without an answer
};

struct Fault {
  FaultMode mode = FaultMode::kNone;
  std::int64_t stallMillis = 0;
};

// The file holds lines "MODE PERCENT [STALL-MILLIS]" with MODE one of fail,
// garbage, drop, stall, lost; one draw per request picks at most one line by
// the cumulative percentages. Unknown lines are ignored.
std::vector<std::pair<int, Fault>> ParseFaults(const std::string& text);

class FaultPlan {
 public:
  FaultPlan(std::string path, std::uint32_t seed) : path_(std::move(path)), rng_(seed) {}
  // The fault for the next request; kNone when there is no file.
  Fault Next();

 private:
  std::string path_;
  std::mutex mu_;
  std::mt19937 rng_;
};

const char* FaultName(FaultMode m);

}  // namespace ferrolane::cc

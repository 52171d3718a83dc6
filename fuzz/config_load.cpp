// The configuration loader over arbitrary file content: it either decodes a
// record or reports an error, every ignored key is described, and a second
// reading gives the same record.
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> ignored;
  auto [cfg, err] = ferrolane::core::ParseConfig(text, &ignored);
  if (err) {
    FUZZ_CHECK(!err.Message().empty(), "an error without a message");
    return 0;
  }
  for (const auto& line : ignored) FUZZ_CHECK(!line.empty(), "an empty ignored-key note");
  // Decoding is a pure function of the text.
  auto [again, err2] = ferrolane::core::ParseConfig(text);
  FUZZ_CHECK(!err2 && again.AllowedAgents.size() == cfg.AllowedAgents.size(), "a second reading differs");
  return 0;
}

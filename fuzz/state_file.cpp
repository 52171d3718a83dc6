// The state file as found on disk after a crash or a hand edit: what it
// holds is read or refused, never half read, and a device set that was read
// is written so that it reads back as the same set, byte for byte.
#include <cstdint>
#include <string_view>

#include "core/state_manager.h"
#include "fuzz/check.h"

namespace fc = ferrolane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [devices, err] = fc::StateManager::Decode(text, "state.json");
  if (err) {
    FUZZ_CHECK(devices.empty(), "a refused file still gave devices");
    FUZZ_CHECK(!err.Message().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(!devices.empty(), "a file read without a device");
  const std::string encoded = fc::StateManager::Encode(devices);
  auto [again, err2] = fc::StateManager::Decode(encoded, "state.json");
  FUZZ_CHECK(!err2 && again.size() == devices.size(), "a written device set does not read back");
  FUZZ_CHECK(fc::StateManager::Encode(again) == encoded, "a written device set reads back differently");
  return 0;
}

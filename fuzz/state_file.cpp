// The state file as found on disk after a crash or a hand edit: reading it
// never fails (an unusable file restores nothing), and a device set that was
// read is written back so that it reads back as the same set.
#include <cstdint>
#include <fstream>
#include <string>

#include "core/state_manager.h"
#include "fuzz/check.h"
#include "fuzz/scratch.h"

namespace fc = ferrolane::core;

namespace {

void Put(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  FUZZ_CHECK(f.good(), "cannot write the scratch file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = ScratchDir() + "/state.json";
  Put(path, std::string(reinterpret_cast<const char*>(data), size));
  fc::StateManager sm(path);
  auto [devices, err] = sm.Load();
  FUZZ_CHECK(!err, "reading the state file failed");
  if (devices.empty()) return 0;

  std::string encoded = fc::StateManager::Encode(devices);
  Put(path, encoded);
  auto [again, err2] = sm.Load();
  FUZZ_CHECK(!err2 && again.size() == devices.size(), "a written device set does not read back");
  FUZZ_CHECK(fc::StateManager::Encode(again) == encoded, "a written device set reads back differently");
  return 0;
}

// The state file: a temporary copy rewritten after every change of the device
// set, and a persistent copy written at an orderly shutdown and consumed at
// the next start.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/types.h"
#include "pkg/fs/file.h"

namespace ferrolane::core {

using DeviceMap = std::map<std::string, ActiveDevice>;  // MAC -> device

class StateManager {
 public:
  // see NewStateManager
  explicit StateManager(std::string path, fs::FileOps& ops = fs::SystemFileOps());

  Error Flush(const DeviceMap& devices);    // to tmpPath
  Error Persist(const DeviceMap& devices);  // to persistPath
  // The best available copy; never fails (an empty map when none is usable).
  Result<DeviceMap> Load();

  const std::string& TmpPath() const { return tmpPath; }
  const std::string& PersistPath() const { return persistPath; }

  // The file's exact bytes for a device set, and the set a file's bytes
  // hold (path names the file in errors).
  static std::string Encode(const DeviceMap& devices);
  static Result<DeviceMap> Decode(std::string_view text, const std::string& path);

  // Number of file writes attempted so far (both copies).
  std::uint64_t WriteCount() const { return writes.load(); }

 private:
  Error writeFile(const std::string& path, const DeviceMap& devices);
  Result<DeviceMap> readFile(const std::string& path);

  std::string tmpPath;
  std::string persistPath;
  fs::FileOps* ops;
  std::mutex mu;
  std::atomic<std::uint64_t> writes{0};
};

// ops: how the files are replaced (tests inject failures).
std::unique_ptr<StateManager> NewStateManager(const std::string& path, fs::FileOps& ops = fs::SystemFileOps());

}  // namespace ferrolane::core

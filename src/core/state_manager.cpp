#include "core/state_manager.h"

#include <unistd.h>

#include <string_view>

#include "pkg/fs/file.h"
#include "pkg/fs/path.h"

namespace ferrolane::core {

StateManager::StateManager(std::string path, fs::FileOps& ops) : persistPath(std::move(path)), ops(&ops) {
  const std::string dir = fs::DirOf(persistPath);
  const std::string tmpDir = dir.rfind("/etc", 0) == 0 ? std::string("/tmp/ferrolane") : fs::JoinPath(dir, "tmp");
  tmpPath = fs::JoinPath(tmpDir, fs::BaseOf(persistPath));
}

std::string StateManager::Encode(const DeviceMap& devices) {
  // std::map iterates in ascending byte order, which is the order the file
  // lists its devices in; each device object keeps its declaration order.
  ordered_json top = ordered_json::object();
  for (const auto& [mac, device] : devices) top[mac] = ToJSON(device);
  return jsonx::Marshal(top, 2);
}

Error StateManager::Flush(const DeviceMap& devices) {
  std::lock_guard lock(mu);
  return writeFile(tmpPath, devices);
}

Error StateManager::Persist(const DeviceMap& devices) {
  std::lock_guard lock(mu);
  return writeFile(persistPath, devices);
}

Result<DeviceMap> StateManager::Load() {
  std::lock_guard lock(mu);
  if (auto [devices, err] = readFile(persistPath); !err) {
    // The running copy takes these devices over before the persistent copy,
    // used once, goes: a crash before the next change must still find them.
    (void)writeFile(tmpPath, devices);
    ::unlink(persistPath.c_str());
    return {std::move(devices), {}};
  }
  if (auto [devices, err] = readFile(tmpPath); !err) return {std::move(devices), {}};
  return {DeviceMap{}, {}};
}

Error StateManager::writeFile(const std::string& path, const DeviceMap& devices) {
  ++writes;
  std::string data;
  try {
    data = Encode(devices);
  } catch (const std::exception& e) {
    return Error::New(std::string("encode state: ") + e.what());
  }
  if (Error e = fs::MkdirAll(fs::DirOf(path))) return e;
  // The file holds secrets: private whatever mode an older copy had.
  return fs::WriteFileAtomic(path, data, {.mode = 0600, .keepMode = false, .ops = ops});
}

Result<DeviceMap> StateManager::readFile(const std::string& path) {
  auto [text, err] = fs::ReadFile(path);
  if (err) return {{}, err};
  return Decode(text, path);
}

Result<DeviceMap> StateManager::Decode(std::string_view text, const std::string& path) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return {{}, Error::New("decode " + path + ": invalid JSON")};
  if (!doc.is_object()) return {{}, Error::New("decode " + path + ": not a JSON object")};
  DeviceMap devices;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A null entry names no device; restoring it would have nothing to work on.
    if (it.value().is_null()) continue;
    ActiveDevice d;
    if (Error e = FromJSON(it.value(), d)) return {{}, Error::Wrap("decode " + path + ": ", e)};
    devices.emplace(it.key(), std::move(d));
  }
  if (devices.empty()) return {{}, Error::New("state file " + path + ": no devices", ErrorKind::kNotFound)};
  return {std::move(devices), {}};
}

std::unique_ptr<StateManager> NewStateManager(const std::string& path, fs::FileOps& ops) {
  return std::make_unique<StateManager>(path, ops);
}

}  // namespace ferrolane::core

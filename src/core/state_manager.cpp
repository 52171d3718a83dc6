#include "core/state_manager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace ferrolane::core {
namespace {

// POSIX path handling with the usual lexical cleaning: no doubled slashes, no
// "." elements, ".." folded where it can be.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // skip
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view p) {
  std::size_t i = p.rfind('/');
  return CleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string BaseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

Error SysError(const std::string& op, const std::string& path, int errnum) {
  return Error::New(op + " " + path + ": " + std::strerror(errnum),
                    errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Error e = MkdirAll(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes bytes to a fresh file of mode 0600 and forces them to the storage
// device, so that the rename that follows never exposes an empty file after
// a power cut.
Error WriteSynced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  // A leftover file keeps its old mode through O_CREAT; the file holds
  // secrets, so make sure it is private.
  ::fchmod(fd, 0600);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("write", path, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("sync", path, err);
  }
  if (::close(fd) != 0) return SysError("close", path, errno);
  return {};
}

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, SysError("open", path, errno)};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {{}, SysError("read", path, err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

}  // namespace

StateManager::StateManager(std::string path) : persistPath(std::move(path)) {
  const std::string dir = DirOf(persistPath);
  const std::string tmpDir = dir.rfind("/etc", 0) == 0 ? std::string("/tmp/ferrolane") : JoinPath(dir, "tmp");
  tmpPath = JoinPath(tmpDir, BaseOf(persistPath));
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
    ::unlink(persistPath.c_str());  // the persistent copy is used once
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
  const std::string dir = DirOf(path);
  if (Error e = MkdirAll(dir)) return e;
  const std::string tmp = path + ".tmp";
  if (Error e = WriteSynced(tmp, data)) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", tmp, errno);
  SyncDir(dir);
  return {};
}

Result<DeviceMap> StateManager::readFile(const std::string& path) {
  auto [text, err] = ReadWhole(path);
  if (err) return {{}, err};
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

std::unique_ptr<StateManager> NewStateManager(const std::string& path) {
  return std::make_unique<StateManager>(path);
}

}  // namespace ferrolane::core

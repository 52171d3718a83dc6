// Helpers shared by the registry tests: a scratch directory and file access.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ferrolane::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fl-core-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  // An ofstream does not create missing directories, such as the tmp directory beside a state
  // file.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace ferrolane::testing

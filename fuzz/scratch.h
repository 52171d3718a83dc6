// A private scratch directory for targets that go through files.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/check.h"

inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-XXXXXX";
    std::vector<char> t(base.begin(), base.end());
    t.push_back('\0');
    FUZZ_CHECK(::mkdtemp(t.data()) != nullptr, "no scratch directory");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return std::string(t.data());
  }());
  return dir;
}

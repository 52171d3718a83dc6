// Reading and replacing the configuration file on disk.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace ferrolane::core::yaml {

// The whole file; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Replaces the file's content so that a crash or power cut leaves either the
// old or the new content: a temporary file in the same directory, written,
// synced and renamed over the file, then the directory synced. An existing
// file keeps its permissions and owner (a symbolic link stays one and its
// target is replaced); a new file gets rw-r--r--. Where no temporary file can
// be made or given the owner, the file is rewritten in place instead.
Error WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace ferrolane::core::yaml

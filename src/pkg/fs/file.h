// Whole-file reads and crash-safe replacement of a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace ferrolane::fs {

// The system calls of a replacement that can fail after the temporary file
// exists; tests substitute failing ones. The defaults are the real calls.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual int Fsync(int fd);
  virtual int Rename(const char* from, const char* to);
};

FileOps& SystemFileOps();

struct WriteOptions {
  mode_t mode = 0600;     // of the written file
  bool keepMode = false;  // an existing file keeps its own permissions instead
  FileOps* ops = nullptr;  // nullptr: SystemFileOps()
};

// Replaces the file's content so that a crash or power cut leaves either the
// whole old or the whole new content: a temporary file in the same directory,
// written, synced and renamed over the file, then the directory synced. An
// existing file keeps its owner (a symbolic link stays one and its target is
// replaced). On failure the temporary file is gone, the file is untouched and
// the error reads "<step> <path>: <reason>".
Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});

// Removes the temporary files that replacements of path left when their
// process was killed mid-write; they may hold the secrets the file holds. Only
// for a moment when no replacement of the file can be running (start-up).
// Returns how many were removed.
int RemoveLeftovers(const std::string& path);

// The whole file; errors read "open <path>: <reason>" or "read <path>: <reason>"
// (kNotFound for a missing file).
Result<std::string> ReadFile(const std::string& path);

// The directory and its missing parents, created with the given mode.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

}  // namespace ferrolane::fs

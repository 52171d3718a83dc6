// File operations that fail on demand, for the crash-consistency tests of
// everything that replaces a file through fs::WriteFileAtomic.
#pragma once

#include <cerrno>

#include "pkg/fs/file.h"

namespace ferrolane::testing {

class FailingFileOps : public fs::FileOps {
 public:
  enum class Step { None, Write, ShortWrite, Fsync, Rename };
  Step fail = Step::None;
  int err = EIO;

  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (fail == Step::Write) return Fail();
    // Half the bytes land before the device fills: a torn temporary file.
    if (fail == Step::ShortWrite) {
      if (shortDone) return Fail();
      shortDone = true;
      return fs::FileOps::Write(fd, buf, n / 2);
    }
    return fs::FileOps::Write(fd, buf, n);
  }
  int Fsync(int fd) override { return fail == Step::Fsync ? Fail() : fs::FileOps::Fsync(fd); }
  int Rename(const char* from, const char* to) override {
    return fail == Step::Rename ? Fail() : fs::FileOps::Rename(from, to);
  }

 private:
  int Fail() {
    errno = err;
    return -1;
  }
  bool shortDone = false;
};

}  // namespace ferrolane::testing

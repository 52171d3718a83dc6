/*
 * Writes each line, line feed included, straight to a descriptor.
 */
#include "pkg/console/console.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace ferrolane::console {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Other errors drop the rest of the bytes without a report.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteLine(int fd, std::string_view text) {
  // Shared by all descriptors; it keeps a line whole even when WriteAll needs several writes.
  static std::mutex mu;
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  std::lock_guard lock(mu);
  WriteAll(fd, line);
}

void Println(std::string_view text) { WriteLine(STDOUT_FILENO, text); }

}  // namespace ferrolane::console

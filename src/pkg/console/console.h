// Whole lines on the process's standard streams: plain progress lines on
// standard output ("[sweepProxies] ...") and the logger's console lines on
// standard error. Each line is written whole with one write call, so lines of
// concurrent threads never interleave and nothing waits in a buffer when the
// process is killed.
#pragma once

#include <functional>
#include <string_view>

namespace ferrolane::console {

// Writes text and a line feed to the descriptor as one line.
void WriteLine(int fd, std::string_view text);

// Writes text and a line feed to standard output.
void Println(std::string_view text);

// Where a component's progress lines go: Println in the daemon, a capture in
// tests.
using Printer = std::function<void(std::string_view)>;

// Writes bytes whole to a file descriptor, retrying short writes.
void WriteAll(int fd, std::string_view bytes);

}  // namespace ferrolane::console

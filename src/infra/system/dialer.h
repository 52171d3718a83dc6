// A general TCP dialer: the system resolver bounded by a context and a
// deadline, connections tried address by address, and reads and writes that
// give up when the context ends or their deadline passes.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace ferrolane::system {

// A pipe that becomes readable when the context ends, to wake a poll.
class Waker {
 public:
  explicit Waker(const Context& ctx);
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();
  int fd() const { return r_; }
  Error Err() const { return ctx_.Err(); }

 private:
  Context ctx_;
  int r_ = -1, w_ = -1;
  ContextHook hook_;
};

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The addresses of host; a name is looked up with the system resolver, which
// gives up at deadline (when given) or when ctx ends.
Result<std::vector<Addr>> Lookup(const Context& ctx, const std::string& host,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);

// The IPv4 address of a resolver answer, also when written in IPv6-mapped form.
std::optional<std::string> IPv4Of(const Addr& a);

// A connected TCP socket; every read and write waits until deadline at most.
class TcpConn {
 public:
  TcpConn() = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn();

  int fd = -1;
  std::string remote;
  std::chrono::steady_clock::time_point deadline{};

  Error WriteAll(std::string_view data, const Waker& waker);
  // One receive: whatever the first arriving segment carries, up to n bytes.
  Result<std::size_t> ReadOnce(unsigned char* buf, std::size_t n, const Waker& waker);

 private:
  Error WaitIO(short events, const char* op, const Waker& waker);
};

// Connects to host:port, trying the host's addresses in order within limit.
Error Dial(const Context& ctx, const Waker& waker, const std::string& host, std::int64_t port,
           std::chrono::nanoseconds limit, TcpConn& conn);

// Opens a TCP connection to host:port within limit and closes it again.
Error DialCheck(const Context& ctx, const std::string& host, std::int64_t port, std::chrono::nanoseconds limit);

}  // namespace ferrolane::system

// A stand-in for a relay instance's figures socket: a unix socket at a path
// that answers each connection as the test queued it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrolane::testing {

class FakeStatsSocket {
 public:
  // Listens at path (ok() tells); removed again when the object goes.
  explicit FakeStatsSocket(std::string path) : path_(std::move(path)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path_.size() >= sizeof a.sun_path || ::pipe(stop_) != 0) return;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    serving_ = std::thread([this] { Serve(); });
  }
  ~FakeStatsSocket() {
    if (serving_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      serving_.join();
    }
    for (int fd : held_) ::close(fd);
    if (listener_ >= 0) {
      ::close(listener_);
      ::unlink(path_.c_str());
    }
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  FakeStatsSocket(const FakeStatsSocket&) = delete;
  FakeStatsSocket& operator=(const FakeStatsSocket&) = delete;

  bool ok() const { return listener_ >= 0; }

  // The next connection gets these pieces, 20 ms apart, and is closed. A
  // connection with nothing queued is held open and silent until the object
  // goes.
  void Answer(std::vector<std::string> pieces) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(pieces));
  }

 private:
  void Serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      std::vector<std::string> pieces;
      {
        std::lock_guard lock(mu_);
        if (queued_.empty()) {
          held_.push_back(c);
          continue;
        }
        pieces = std::move(queued_.front());
        queued_.pop_front();
      }
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) ::usleep(20'000);
        (void)!::send(c, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::deque<std::vector<std::string>> queued_;
  std::vector<int> held_;  // only the serving thread, until it is joined
  std::thread serving_;
};

}  // namespace ferrolane::testing

// A plain-HTTP stand-in for the control centre on 127.0.0.1: it records
// every request it receives and answers with whatever the test sets.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace ferrolane::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  int remotePort = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class FakeCentre {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeCentre() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
        answer = answer_;
      }
      cv_.notify_all();
      answer(req, res);
    };
    server_.set_tcp_nodelay(true);
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!server_.is_running()) std::this_thread::yield();
    Reply(200, R"({"success":true})");
  }

  ~FakeCentre() {
    Open();
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  void Reply(int status, std::string body, std::string type = "application/json") {
    SetAnswer([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }

  // Answers only once the gate opens (at the latest when the test ends).
  void Stall() {
    SetAnswer([this](const httplib::Request&, httplib::Response& res) {
      WaitGate();
      res.set_content(R"({"success":true})", "application/json");
    });
  }

  void WaitGate() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until n requests have arrived.
  void WaitSeen(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::vector<SeenRequest> seen_;
  bool open_ = false;
};

}  // namespace ferrolane::testing

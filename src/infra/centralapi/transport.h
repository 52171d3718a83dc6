// HTTP exchanges on libcurl with a small pool of reusable handles, so that
// connections to the control centre stay open between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace ferrolane::centralapi {

struct httpExchange {
  bool answered = false;  // a status line and its headers arrived
  long status = 0;
  std::string body;
  Error err;  // the transport failure, if any
};

class httpTransport {
 public:
  httpTransport(std::chrono::milliseconds timeout, std::size_t maxBody);
  ~httpTransport();
  httpTransport(const httpTransport&) = delete;
  httpTransport& operator=(const httpTransport&) = delete;

  // Checks that the URL can be requested at all.
  Error Validate(const std::string& method, const std::string& url) const;

  // Sends one request and reads its whole answer; safe to call concurrently.
  httpExchange Do(const Context& ctx, const std::string& method, const std::string& url,
                  const std::vector<std::string>& headers, const std::string& body);

 private:
  struct handle;
  handle* take();
  void give(handle* h);

  std::chrono::milliseconds timeout_;
  std::size_t maxBody_;
  std::mutex mu_;
  std::vector<handle*> idle_;
};

}  // namespace ferrolane::centralapi

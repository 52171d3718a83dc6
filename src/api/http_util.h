// What every endpoint shares: the request as handlers see it (with its
// cancellation context), JSON and error answers, and request body decoding.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/jsonx/jsonx.h"

namespace ferrolane::api {

using jsonx::json;
using jsonx::ordered_json;
using Writer = httplib::Response;

class HangupWatcher;

// One request. Its context ends when the client goes away, so that script
// runs and control-centre calls made for it are abandoned with it.
class Request {
 public:
  Request(const httplib::Request& http, HangupWatcher* watcher);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const httplib::Request& http;

  const std::string& Method() const { return http.method; }
  const std::string& Body() const { return http.body; }
  // The peer in host-and-port form ("192.168.1.20:51234", "[fe80::1]:80").
  std::string RemoteAddr() const;

  // Watching the connection costs a scan of the process's descriptors, so it
  // starts with the first call, made only by handlers that need a context.
  const Context& Ctx();

 private:
  struct Watch;
  HangupWatcher* watcher_;
  std::pair<Context, CancelFunc> ctx_;
  std::unique_ptr<Watch> watch_;
};

// Answers 200 with the value as compact JSON and one line feed.
void WriteJSON(Writer& w, const ordered_json& value);
// The error form: plain text, the message and one line feed.
void WriteError(Writer& w, int status, std::string_view message);
// The success envelope. Objects placed in "result" are built as ordered_json
// with their members inserted in ascending key order (records of other
// components keep their declaration order).
ordered_json Envelope(std::string_view message, ordered_json result);
ordered_json EnvelopeWithoutResult(std::string_view message);
inline void WriteOK(Writer& w, std::string_view message, ordered_json result) {
  WriteJSON(w, Envelope(message, std::move(result)));
}

// Reads the first JSON value of a request body; what follows it is not
// looked at. Fails on an empty body, on invalid JSON and on nesting deeper
// than the reader accepts.
Result<json> DecodeBody(std::string_view body);

// Request record fields: a member is found by name without regard to letter
// case; a missing or null member leaves the field as it is; a member of
// another JSON type fails. The object itself may be null (nothing is set).
Error DecodeStringField(const json& obj, std::string_view key, std::string& out);
// Fails unless the value is an object or null.
Error ExpectObject(const json& value, std::string_view recordName);

// "host:port" with IPv6 hosts in brackets, and its inverse.
std::string JoinHostPort(const std::string& host, int port);
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport);

// Watches client connections and cancels a request's context when its peer
// closes or resets the connection.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Watches fd until Remove(id); cancel runs on the watcher's thread at the
  // first sign of hang-up. Returns 0 when fd cannot be watched.
  std::uint64_t Add(int fd, CancelFunc cancel);
  void Remove(std::uint64_t id, int fd);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The descriptor of the accepted connection a request came in on, found by
// its addresses; -1 when there is none.
int FindConnectionFD(const httplib::Request& r);

}  // namespace ferrolane::api

// What every endpoint shares: the request as handlers see it (with its
// cancellation context), JSON and error answers, and request body decoding.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/jsonx/jsonx.h"
#include "pkg/jsonx/member.h"
#include "pkg/net/hostport.h"
#include "pkg/text/fold.h"

namespace ferrolane::api {

using jsonx::json;
using jsonx::ordered_json;

using Headers = std::vector<std::pair<std::string, std::string>>;

using text::EqualFold;

// Header names compare without regard to letter case.
const std::string* FindHeader(const Headers& h, std::string_view name);

// The answer a handler builds; the front writes it out once the handler
// returns.
class Writer {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // A body kept by a cache, sent in place of body without being copied.
  std::shared_ptr<const std::string> sharedBody;

  // Replaces every earlier value of the header.
  void SetHeader(std::string_view name, std::string value);
  void RemoveHeader(std::string_view name);
  bool HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }
  std::string Header(std::string_view name) const;
  void SetContent(std::string content, std::string contentType);
  void SetContent(std::shared_ptr<const std::string> content, std::string contentType);
  std::string_view Content() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
};

// One request, head and body read whole. Its context ends when the client
// goes away, so that script runs and control-centre calls made for it are
// abandoned with it.
class Request {
 public:
  Request() : ctx_(WithCancel(Context::Background())) {}
  ~Request() { ctx_.second(); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded, without the query
  Headers query;       // decoded query parameters, in order
  Headers headers;
  std::string body;
  std::string remoteIP;  // IPv4 peers of a dual-stack socket in dotted form
  int remotePort = 0;
  // Carried the configured operator token.
  bool operatorToken = false;

  const std::string& Method() const { return method; }
  const std::string& Body() const { return body; }
  // The peer in host-and-port form ("192.168.1.20:51234", "[fe80::1]:80").
  std::string RemoteAddr() const { return JoinHostPort(remoteIP, remotePort); }
  std::string Header(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  // The first value of the query parameter; "" when absent.
  std::string Param(std::string_view name) const;

  const Context& Ctx() const { return ctx_.first; }
  // Ends the request's context: the client has gone, or the server is
  // stopping.
  const CancelFunc& Cancel() const { return ctx_.second; }

 private:
  std::pair<Context, CancelFunc> ctx_;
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

// How much JSON a request body may hold: how deep it nests, and how many
// values it has in all (every object, array, string, number, boolean and
// null counts one).
struct JSONLimits {
  std::size_t depth;
  std::size_t values;
};
// An agent's or a credential's record: a few strings, with room for members
// the record does not name.
inline constexpr JSONLimits kRecordJSON{32, 256};
// The operator's agent list: five values per agent (about 3000 agents).
inline constexpr JSONLimits kListJSON{32, 16384};

// Reads the first JSON value of a request body; what follows it is not
// looked at. Fails on an empty body, on invalid JSON and on a value over the
// limits ("exceeded max depth", "exceeded max element count"), which is
// refused before any of it is built.
Result<json> DecodeBody(std::string_view body, JSONLimits limits = kRecordJSON);

// A request record may also be null: nothing is set. Its members are read
// with jsonx::ReadMember.
Error ExpectObject(const json& value, std::string_view recordName);

}  // namespace ferrolane::api

/*
 * Fills in a Writer's answer, decodes JSON request bodies within limits, and looks up headers and
 * query parameters. A success travels through Envelope and WriteJSON to SetContent, while
 * WriteError reaches it with plain text. On the way in, DecodeBody runs a counting pass over the
 * body before a second pass builds the value, and ExpectObject then checks its shape. A Writer
 * holds its content either in body or in sharedBody, and the two SetContent overloads keep them
 * from being filled together.
 */
#include "api/http_util.h"

#include <cctype>
#include <sstream>

namespace ferrolane::api {

// --- Answers ---

void WriteJSON(Writer& w, const ordered_json& value) {
  // Overwrites any status set earlier, so a handler wanting another code must set it afterwards.
  w.status = 200;
  w.SetContent(jsonx::Marshal(value) + "\n", "application/json");
}

void WriteError(Writer& w, int status, std::string_view message) {
  // A length set for an earlier body would not match this message.
  w.RemoveHeader("Content-Length");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  std::string body(message);
  body += '\n';
  w.SetContent(std::move(body), "text/plain; charset=utf-8");
}

ordered_json Envelope(std::string_view message, ordered_json result) {
  ordered_json env = ordered_json::object();
  env["code"] = 200;
  env["message"] = std::string(message);
  env["result"] = std::move(result);
  env["success"] = true;
  return env;
}

// Leaves "result" out altogether, which a client can tell from a null one.
ordered_json EnvelopeWithoutResult(std::string_view message) {
  ordered_json env = ordered_json::object();
  env["code"] = 200;
  env["message"] = std::string(message);
  env["success"] = true;
  return env;
}

// --- Bodies ---

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Counts the first value's nesting and values as the library reads it, and
// stops the reading once either goes over its limit: nothing is built.
class Bounds {
 public:
  explicit Bounds(JSONLimits limits) : limits_(limits) {}

  // The limit gone over, or nullptr.
  const char* Exceeded() const { return exceeded_; }

  // The library calls these as it reads, and a false return ends the pass. Keys are not counted:
  // {"a":1} makes two values, the object and the number.
  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(json::number_integer_t) { return Value(); }
  bool number_unsigned(json::number_unsigned_t) { return Value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return Value(); }
  bool string(json::string_t&) { return Value(); }
  bool binary(json::binary_t&) { return Value(); }
  bool start_object(std::size_t) { return Open(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(); }
  bool end_array() { return Close(); }
  // Invalid JSON is left to the reader that builds the value, which says why
  // in its own words.
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  bool Value() {
    // Counting comes before comparing, so exactly the limit passes: with 256 allowed, the 257th
    // value fails.
    if (++values_ <= limits_.values) return true;
    exceeded_ = "exceeded max element count";
    return false;
  }
  // A container counts as a value and as a level: [[1]] reaches depth 2 with 3 values.
  bool Open() {
    if (!Value()) return false;
    if (++depth_ <= limits_.depth) return true;
    exceeded_ = "exceeded max depth";
    return false;
  }
  bool Close() {
    // Only the depth falls again; the value count runs on over the whole body.
    --depth_;
    return true;
  }

  JSONLimits limits_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  const char* exceeded_ = nullptr;
};

std::string ParseMessage(const json::parse_error& e) {
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!msg.empty() && msg[0] == '[') {
    auto end = msg.find("] ");
    if (end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

}  // namespace

Result<json> DecodeBody(std::string_view body, JSONLimits limits) {
  std::size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  // A body of nothing but whitespace counts as empty.
  if (start == body.size()) return {json(), Error::New("empty body")};
  Bounds bounds(limits);
  // Not strict: the counting stops after the first value, as the reading does.
  json::sax_parse(body.begin() + static_cast<std::ptrdiff_t>(start), body.end(), &bounds,
                  json::input_format_t::json, false);
  // A syntax error also ends the counting but sets no limit message, so such a body goes on to the
  // reader below.
  if (bounds.Exceeded() != nullptr) return {json(), Error::New(bounds.Exceeded())};
  // The stream reader stops after the first value, leaving the rest unread.
  std::istringstream in{std::string(body.substr(start))};
  json value;
  try {
    in >> value;
  } catch (const json::parse_error& e) {
    // parse_error derives from json::exception, so this handler has to come first; the other takes
    // failures such as a number out of range.
    return {json(), Error::New(ParseMessage(e))};
  } catch (const json::exception& e) {
    return {json(), Error::New(e.what())};
  }
  return {std::move(value), {}};
}

Error ExpectObject(const json& value, std::string_view recordName) {
  if (value.is_null()) return {};
  return jsonx::NeedObject(value, recordName);
}

// --- Headers and requests ---

const std::string* FindHeader(const Headers& h, std::string_view name) {
  // Gives the first match. The pointer leads into h and must not be used once h changes.
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void Writer::SetHeader(std::string_view name, std::string value) {
  // Removing first also drops a value stored under another letter case, which would otherwise be
  // sent beside the new one.
  RemoveHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Writer::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::string Writer::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v != nullptr ? *v : "";
}

void Writer::SetContent(std::string content, std::string contentType) {
  SetHeader("Content-Type", std::move(contentType));
  body = std::move(content);
  // Content() prefers sharedBody, so one left from an earlier call would hide the new body.
  sharedBody.reset();
}

void Writer::SetContent(std::shared_ptr<const std::string> content, std::string contentType) {
  SetHeader("Content-Type", std::move(contentType));
  body.clear();
  sharedBody = std::move(content);
}

std::string Request::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v != nullptr ? *v : "";
}

bool Request::HasParam(std::string_view name) const {
  for (const auto& kv : query) {
    // Parameter names compare exactly, unlike header names. This tells an absent parameter from an
    // empty one, which Param cannot.
    if (kv.first == name) return true;
  }
  return false;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& kv : query) {
    if (kv.first == name) return kv.second;
  }
  return "";
}

}  // namespace ferrolane::api

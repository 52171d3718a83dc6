#include "api/http_util.h"

#include <cctype>
#include <sstream>

namespace ferrolane::api {

// --- Answers ---

void WriteJSON(Writer& w, const ordered_json& value) {
  w.status = 200;
  w.SetContent(jsonx::Marshal(value) + "\n", "application/json");
}

void WriteError(Writer& w, int status, std::string_view message) {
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

ordered_json EnvelopeWithoutResult(std::string_view message) {
  ordered_json env = ordered_json::object();
  env["code"] = 200;
  env["message"] = std::string(message);
  env["success"] = true;
  return env;
}

// --- Bodies ---

namespace {

// As deep as the reference JSON reader of the agents' side goes.
constexpr int kMaxDepth = 10000;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Nesting depth of the first value only, counted without parsing it.
bool TooDeep(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;
    }
  }
  return false;
}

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

Result<json> DecodeBody(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  if (start == body.size()) return {json(), Error::New("empty body")};
  if ((body[start] == '[' || body[start] == '{') && TooDeep(body.substr(start))) {
    return {json(), Error::New("exceeded max depth")};
  }
  // The stream reader stops after the first value, leaving the rest unread.
  std::istringstream in{std::string(body.substr(start))};
  json value;
  try {
    in >> value;
  } catch (const json::parse_error& e) {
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
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void Writer::SetHeader(std::string_view name, std::string value) {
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

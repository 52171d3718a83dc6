/*
 * Reads typed members out of JSON objects. Each ReadMember overload looks the member up through
 * PresentMember, checks its type before converting and assigns out last, so callers can preset a
 * default that survives both absence and failure.
 */
#include "pkg/jsonx/member.h"

#include <cstdint>

namespace ferrolane::jsonx {

namespace {

Error WantError(std::string_view name, std::string_view want) {
  return Error::New("json: cannot unmarshal member \"" + std::string(name) + "\": want " + std::string(want));
}

}  // namespace

const json* PresentMember(const json& obj, std::string_view name) {
  const json* m = FindMember(obj, name);
  return m == nullptr || m->is_null() ? nullptr : m;
}

Error ReadMember(const json& obj, std::string_view name, std::string& out) {
  const json* m = PresentMember(obj, name);
  if (m == nullptr) return {};
  if (!m->is_string()) return WantError(name, "string");
  out = m->get<std::string>();
  return {};
}

Error ReadMember(const json& obj, std::string_view name, std::int64_t& out) {
  const json* m = PresentMember(obj, name);
  if (m == nullptr) return {};
  // An unsigned value above the signed range would wrap when read.
  bool fits = m->is_number_integer() &&
              !(m->is_number_unsigned() && m->get<std::uint64_t>() > std::uint64_t(INT64_MAX));
  // A number written as 5.0 is a float to the parser and fails too.
  if (!fits) return WantError(name, "integer");
  out = m->get<std::int64_t>();
  return {};
}

Error ReadMember(const json& obj, std::string_view name, bool& out) {
  const json* m = PresentMember(obj, name);
  if (m == nullptr) return {};
  // Nothing is converted: 1 and "true" are refused.
  if (!m->is_boolean()) return WantError(name, "boolean");
  out = m->get<bool>();
  return {};
}

// ReadMember treats a value that is no object as one without members and reports success, so this
// check is what catches an array or null.
Error NeedObject(const json& v, std::string_view record) {
  if (v.is_object()) return {};
  return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(record));
}

}  // namespace ferrolane::jsonx

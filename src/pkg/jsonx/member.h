// Reading members of decoded JSON objects: one set of rules and messages for
// every decoder of outside JSON (request bodies, control-centre answers, the
// state file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/jsonx/jsonx.h"

namespace ferrolane::jsonx {

// The member is found as FindMember finds it; a missing or null member leaves
// out as it is; a member of another JSON type fails with
// "json: cannot unmarshal member \"<name>\": want string" (integer, boolean).
// Integers must fit a signed 64-bit value.
Error ReadMember(const json& obj, std::string_view name, std::string& out);
Error ReadMember(const json& obj, std::string_view name, std::int64_t& out);
Error ReadMember(const json& obj, std::string_view name, bool& out);

// The member when present and not null, else nullptr.
const json* PresentMember(const json& obj, std::string_view name);

// Fails with "json: cannot unmarshal <type> into <record>" unless v is an
// object.
Error NeedObject(const json& v, std::string_view record);

}  // namespace ferrolane::jsonx

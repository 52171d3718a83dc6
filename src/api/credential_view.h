// How credentials appear in answers: every member but the secret as stored,
// the secret masked.
#pragma once

#include <string>
#include <vector>

#include "api/http_util.h"
#include "core/types.h"

namespace ferrolane::api {

// A fixed mask; only a long secret keeps its last two characters, which help
// an operator tell entries apart without narrowing a guess in any useful way.
// An empty secret stays empty: there is nothing to hide.
std::string MaskSecret(const std::string& secret);

// A list of credential records with masked secrets; [] when empty.
ordered_json MaskedCredentials(const std::vector<core::AgentCredential>& creds);

}  // namespace ferrolane::api

// The configuration's allowed_agents list: listing and editing, each edit
// saved to the file and then loaded into the credential authority.
#include "api/credential_view.h"
#include "api/server.h"
#include "core/auth_manager.h"

namespace ferrolane::api {
namespace {

// Serves one endpoint by method: GET lists the agents with masked secrets, while PUT, POST and
// DELETE replace, add or update, and remove them. An edit is decoded and checked first, then
// applied to the configuration in memory. The three edits share one ending, which saves the file,
// passes the new list to the authority and answers with the message the branch chose.
Result<std::vector<core::AgentCredential>> DecodeAgentList(std::string_view body) {
  std::vector<core::AgentCredential> out;
  auto [v, err] = DecodeBody(body, kListJSON);
  if (err) return {{}, err};
  // A null body counts as an empty list, which PUT then refuses.
  if (v.is_null()) return {{}, {}};
  if (!v.is_array()) {
    return {{}, Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into list of AgentCredential")};
  }
  for (const json& item : v) {
    if (Error e = ExpectObject(item, "AgentCredential")) return {{}, e};
    core::AgentCredential c;
    // A null item stays in the list as a blank credential, so that CheckCredential judges it like
    // the others.
    if (!item.is_null()) {
      if (Error e = core::FromJSON(item, c)) return {{}, e};
    }
    out.push_back(std::move(c));
  }
  return {std::move(out), {}};
}

Result<core::AgentCredential> DecodeAgent(std::string_view body) {
  core::AgentCredential c;
  auto [v, err] = DecodeBody(body);
  if (err) return {c, err};
  if (Error e = ExpectObject(v, "AgentCredential")) return {c, e};
  if (!v.is_null()) {
    if (Error e = core::FromJSON(v, c)) return {c, e};
  }
  return {std::move(c), {}};
}

// Stands in when no manager was given: every call finds no configuration.
core::ConfigManager& Unloaded() {
  // Built on the first call and shared by all later ones, so the returned reference stays valid.
  static core::ConfigManager none("");
  return none;
}

}  // namespace

void GatewayAPI::HandleConfigAgents(Writer& w, Request& r) {
  core::ConfigManager& config = cm != nullptr ? *cm : Unloaded();
  const std::string& method = r.Method();
  if (method == "GET") {
    auto agents = config.GetAgents();
    // With no list to be had the result is null, which a client can tell from an empty list.
    WriteOK(w, "获取凭据列表成功", agents ? MaskedCredentials(*agents) : ordered_json(nullptr));
    return;
  }

  // Set by each edit that succeeds; every other path returns early, so it is not null when the
  // answer is written.
  const char* done = nullptr;
  if (method == "PUT") {
    auto [agents, err] = DecodeAgentList(r.Body());
    if (err) return WriteError(w, 400, "bad request: " + err.Message());
    if (agents.empty()) return WriteError(w, 400, "agents list cannot be empty");
    // All entries are checked before any is applied: if the third of three is bad, the current
    // list stays whole.
    for (const auto& a : agents) {
      if (Error e = core::CheckCredential(a)) return WriteError(w, 400, e.Message());
    }
    if (Error e = config.ReplaceAllAgents(std::move(agents))) {
      return WriteError(w, 500, "failed to update config: " + e.Message());
    }
    done = "凭据批量替换并热重载成功";
  } else if (method == "POST") {
    auto [a, err] = DecodeAgent(r.Body());
    if (err) return WriteError(w, 400, "bad request: " + err.Message());
    if (Error e = core::CheckCredential(a)) return WriteError(w, 400, e.Message());
    if (Error e = config.AddOrUpdateAgent(a.APIKey, a.APISecret, a.AgentID, a.AgentName)) {
      return WriteError(w, 500, "failed to update config: " + e.Message());
    }
    done = "凭据添加并热重载成功";
  } else if (method == "DELETE") {
    std::string agentID = r.Param("agent_id");
    if (agentID.empty()) return WriteError(w, 400, "missing agent_id in query");
    if (Error e = config.DeleteAgent(agentID)) return WriteError(w, 400, "delete failed: " + e.Message());
    done = "凭据删除并热重载成功";
  } else {
    return WriteError(w, 405, "method not allowed");
  }

  // Saving comes before the authority is updated: when it fails, the return here leaves the
  // authority on the list it had.
  if (Error e = config.Save()) return WriteError(w, 500, "failed to save config to disk: " + e.Message());
  // The authority judges the next request by the list just saved.
  if (auto agents = config.GetAgents()) (void)auth->UpdateAgentCredentials(std::move(*agents));
  WriteJSON(w, EnvelopeWithoutResult(done));
}

}  // namespace ferrolane::api

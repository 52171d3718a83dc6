/*
 * Loads the agents and the proxy pool from JSON files into the structs the control centre works
 * with. Both loaders get a plain list from readList, then check and append one entry at a time,
 * stopping at the first bad one with a text that names the file and the entry, counted from 0.
 * Entries before the bad one stay in out, so a caller must look at the returned text before using
 * the list.
 */
#include "files.h"

#include <fstream>
#include <sstream>

#include "pkg/jsonx/member.h"

namespace ferrolane::cc {
namespace {

std::string readList(const std::string& path, const char* wrapper, json& list) {
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  // The last argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  json doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) return path + ": not valid JSON";
  if (doc.is_object() && doc.contains(wrapper)) doc = doc[wrapper];
  if (!doc.is_array()) return path + ": want a list";
  list = std::move(doc);
  return {};
}

using jsonx::ReadMember;

}  // namespace

std::string LoadAgents(const std::string& path, std::vector<Agent>& out) {
  json list;
  if (std::string err = readList(path, "agents", list); !err.empty()) return err;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& e = list[i];
    Agent a;
    std::string where = path + ": agent " + std::to_string(i);
    if (!e.is_object() || ReadMember(e, "api_key", a.key) || ReadMember(e, "api_secret", a.secret) ||
        ReadMember(e, "agent_id", a.id) || ReadMember(e, "agent_name", a.name)) {
      return where + ": want an object of strings";
    }
    if (a.key.empty() || a.secret.empty()) return where + ": api_key and api_secret are required";
    // Without this, agents listed with no agent_id would all share the same empty id.
    if (a.id.empty()) a.id = a.key;
    out.push_back(std::move(a));
  }
  return {};
}

std::string LoadPool(const std::string& path, std::vector<Endpoint>& out) {
  json list;
  if (std::string err = readList(path, "proxies", list); !err.empty()) return err;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& e = list[i];
    Endpoint p;
    std::string where = path + ": proxy " + std::to_string(i);
    // Both "pass" and "password" fill p.pass, with "password" read second. ReadMember returns true
    // on a wrong type, which ends the chain.
    if (!e.is_object() || ReadMember(e, "host", p.host) || ReadMember(e, "port", p.port) ||
        ReadMember(e, "user", p.user) || ReadMember(e, "pass", p.pass) || ReadMember(e, "password", p.pass) ||
        ReadMember(e, "province", p.province) || ReadMember(e, "city", p.city) ||
        ReadMember(e, "district", p.district) || ReadMember(e, "public_ip", p.publicIP) ||
        ReadMember(e, "max_leases", p.maxLeases)) {
      return where + ": a member has the wrong type";
    }
    if (p.host.empty() || p.port <= 0 || p.port > 65535) return where + ": host and port are required";
    out.push_back(std::move(p));
  }
  return {};
}

}  // namespace ferrolane::cc

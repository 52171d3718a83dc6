/*
 * Turns the configuration's YAML text into a GatewayConfig and stops at the first error. The
 * parser builds a node tree; Decoder flattens a mapping, merge keys included, into a list of
 * pairs, looks up the known keys there and converts their values by kind. A lookup marks its pair
 * as read, and pairs left unmarked become the notes on unknown keys, so a mapping's notes can be
 * taken only after its lookups. LoadConfig adds the file reading and the demand for at least one
 * agent.
 */
#include "core/config.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "pkg/yaml/yaml.h"
#include "pkg/fs/file.h"

namespace ferrolane::core {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Resolved;

// Pairs read through merge keys before the file is taken for an alias bomb;
// a hand-written file never comes near it.
constexpr size_t kBudget = 100'000;
// The outermost mapping has depth 0, so 64 merges inside one another pass and the 65th is refused;
// this bounds the recursion in Fields.
constexpr int kMaxMergeDepth = 64;

// For messages: a 100-byte value is shown as its first 80 bytes and "...", and line breaks become
// spaces so that the message stays on one line. Added backslashes do not count towards the 80.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s.substr(0, 80)) {
    if (c == '"' || c == '\\') out += '\\';
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  if (s.size() > 80) out += "...";
  return out + "\"";
}

std::string Found(const Node* n) {
  switch (n->kind) {
    case Kind::Mapping: return "a mapping";
    case Kind::Sequence: return "a list";
    default: return Quote(n->value);
  }
}

std::string At(const Node* n) { return "line " + std::to_string(n->lineNo) + ": "; }

bool IsNull(const Node* n) { return n->kind == Kind::Scalar && yaml::Resolve(*n) == Resolved::Null; }

// key points into the node tree, so pairs must not outlive the stream they were read from. read is
// mutable because Find marks it through a const list.
struct Pair {
  std::string_view key;
  const Node* value;
  int lineNo = 0;             // of the key
  mutable bool read = false;  // asked for by the decoder
};

// Reads GatewayConfig by the file's rules: keys matched exactly, unknown
// keys ignored, absent or null values left empty, wrong kinds refused.
class Decoder {
 public:
  explicit Decoder(std::vector<std::string>* ignored) : ignored_(ignored) {}

  Error Decode(const yaml::Stream& s, GatewayConfig* c) {
    // An empty file or a null root is no error: c keeps its defaults. Documents after the first
    // are not looked at.
    if (s.docs.empty() || s.docs[0]->content.empty()) return {};
    const Node* root = yaml::Deref(s.docs[0]->content[0].get());
    if (IsNull(root)) return {};
    if (root->kind != Kind::Mapping) return Error::New(At(root) + "the file must hold a mapping, found " + Found(root));
    std::vector<Pair> top;
    if (Error err = Fields(root, "", &top, 0)) return err;
    Error err;
    // text, str and num read nothing more once err is set, so the first error is the one returned.
    auto text = [&](const char* key, std::string* out, const std::string& where) {
      if (!err) err = Text(Find(top, key), where, out);
    };
    text("gateway_name", &c->GatewayName, "gateway_name");
    if (!err) err = TextList(Find(top, "whitelist_domains"), "whitelist_domains", &c->WhitelistDomains);
    if (err) return err;

    std::vector<Pair> f;
    std::string current;
    // Notes on the previous section must be taken before f is cleared for the next. An absent or
    // null section leaves f empty and still returns true: its lookups then find nothing and the
    // defaults stay.
    auto section = [&](const char* key) {
      Ignored(f, current);
      f.clear();
      current = key;
      if (!err) err = Section(Find(top, key), key, &f);
      return !err;
    };
    auto str = [&](const char* sec, const char* key, std::string* out) {
      if (!err) err = Text(Find(f, key), std::string(sec) + "." + key, out);
    };
    auto num = [&](const char* sec, const char* key, std::int64_t* out) {
      if (!err) err = Int(Find(f, key), std::string(sec) + "." + key, out);
    };
    if (section("server")) {
      str("server", "listen", &c->Server.Listen);
      if (!err) err = TextList(Find(f, "allowed_hosts"), "server.allowed_hosts", &c->Server.AllowedHosts);
      if (!err) err = TextList(Find(f, "allowed_origins"), "server.allowed_origins", &c->Server.AllowedOrigins);
      str("server", "operator_token", &c->Server.OperatorToken);
    }
    if (section("network")) {
      auto& n = c->Network;
      str("network", "lan_interface", &n.LANInterface);
      str("network", "lan_subnet", &n.LANSubnet);
      str("network", "gateway_ip", &n.GatewayIP);
      str("network", "upstream_interface", &n.UpstreamInterface);
      num("network", "redsocks_port_start", &n.RedsocksPortStart);
      num("network", "mark_id_start", &n.MarkIDStart);
      num("network", "max_devices", &n.MaxDevices);
      if (!err) err = Bool(Find(f, "proxy_udp"), "network.proxy_udp", &n.ProxyUDP);
    }
    if (section("control_center")) {
      auto& cc = c->ControlCenter;
      str("control_center", "api_url", &cc.APIURL);
      str("control_center", "timeout", &cc.Timeout);
      num("control_center", "retry_count", &cc.RetryCount);
      str("control_center", "retry_interval", &cc.RetryInterval);
    }
    if (section("health_check")) {
      auto& h = c->HealthCheck;
      str("health_check", "device_check_interval", &h.DeviceCheckInterval);
      str("health_check", "proxy_check_interval", &h.ProxyCheckInterval);
      str("health_check", "heartbeat_timeout", &h.HeartbeatTimeout);
    }
    if (section("state")) str("state", "file", &c->State.File);
    if (section("log")) {
      str("log", "level", &c->Log.Level);
      str("log", "file", &c->Log.File);
      num("log", "max_size_mb", &c->Log.MaxSizeMB);
    }
    if (err) return err;
    // No further section call follows to do this for the last section, log.
    Ignored(f, current);
    if (Error e = Agents(Find(top, "allowed_agents"), &c->AllowedAgents)) return e;
    if (Error e = Bool(Find(top, "auto_provision"), "auto_provision", &c->AutoProvision)) return e;
    // Has to come after the lookups of allowed_agents and auto_provision, which would otherwise be
    // reported as unknown.
    Ignored(top, "");
    if (ignored_) {
      std::stable_sort(found_.begin(), found_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [line, text] : found_) ignored_->push_back(std::move(text));
    }
    return {};
  }

 private:
  // Only merge keys multiply work; everything else is read once.
  Error Spend() {
    // One count for the whole decode, across sections and agents: the 100,000th merged pair
    // passes, the next one fails.
    budget_++;
    if (budget_ > kBudget) return Error::New("the file expands too many aliases");
    return {};
  }

  // Returns the value as written, perhaps an alias, so the readers call Deref themselves. Null
  // means the key is absent, which they accept.
  static const Node* Find(const std::vector<Pair>& f, std::string_view key) {
    for (const auto& p : f) {
      if (p.key == key) {
        p.read = true;
        return p.value;
      }
    }
    return nullptr;
  }

  // Keys the file sets but nothing reads: a typo, or a key of another version.
  // One that holds an anchor is taken for a place to keep values for merges.
  void Ignored(const std::vector<Pair>& f, const std::string& where) {
    if (!ignored_) return;
    for (const auto& p : f) {
      if (p.read || !p.value->anchor.empty()) continue;
      found_.emplace_back(p.lineNo, "line " + std::to_string(p.lineNo) + ": unknown key " + Quote(p.key) +
                                        (where.empty() ? "" : " in " + where) + " is ignored");
    }
  }

  // The pairs of a mapping as read: its own keys first (a repeated key is an
  // error), then those of merged mappings ("<<") that it does not set itself.
  Error Fields(const Node* m, const std::string& where, std::vector<Pair>* out, int depth) {
    if (depth > kMaxMergeDepth) return Error::New(At(m) + "merge keys nested too deep");
    std::vector<const Node*> merges;
    size_t own = out->size();
    for (size_t i = 0; i + 1 < m->content.size(); i += 2) {
      // Pairs of a mapping read directly are free; merged ones are charged, since aliases can lead
      // to the same mapping many times.
      if (depth > 0) {
        if (Error e = Spend()) return e;
      }
      const Node* k = yaml::Deref(m->content[i].get());
      const Node* v = m->content[i + 1].get();
      if (k->kind != Kind::Scalar) continue;
      if (yaml::Resolve(*k) == Resolved::Merge) {
        // Set aside until the mapping's own keys are all in the list, so those win even when "<<"
        // stands above them.
        merges.push_back(v);
        continue;
      }
      for (size_t j = own; j < out->size(); j++) {
        if ((*out)[j].key == k->value) {
          return Error::New(At(k) + "key " + Quote(k->value) + (where.empty() ? "" : " in " + where) +
                            " is repeated");
        }
      }
      out->push_back({k->value, v, k->lineNo});
    }
    // Earlier sources win: with "<<: [a, b]" and port set in both, a's port is kept, because the
    // key is already in out when b's turn comes.
    for (const Node* mv : merges) {
      const Node* src = yaml::Deref(mv);
      std::vector<const Node*> maps;
      if (src->kind == Kind::Mapping) {
        maps.push_back(src);
      } else if (src->kind == Kind::Sequence) {
        for (const auto& it : src->content) maps.push_back(yaml::Deref(it.get()));
      }
      // An empty list merges nothing and passes. A null after "<<" is refused, unlike a null
      // section or setting.
      if (maps.empty() && src->kind != Kind::Sequence) {
        return Error::New(At(src) + "<< must merge a mapping or a list of mappings");
      }
      for (const Node* sm : maps) {
        if (sm->kind != Kind::Mapping) return Error::New(At(sm) + "<< must merge a mapping or a list of mappings");
        // The merged mapping is flattened by itself first, its own merges included: a key repeated
        // within it is an error, one that out already has is merely skipped.
        std::vector<Pair> sub;
        if (Error e = Fields(sm, where, &sub, depth + 1)) return e;
        for (auto& p : sub) {
          bool set = false;
          for (const auto& q : *out) set = set || q.key == p.key;
          if (!set) out->push_back(p);
        }
      }
    }
    return {};
  }

  Error Section(const Node* v, const std::string& where, std::vector<Pair>* out) {
    if (!v) return {};
    v = yaml::Deref(v);
    if (IsNull(v)) return {};
    if (v->kind != Kind::Mapping) return Error::New(At(v) + where + " must be a mapping, found " + Found(v));
    return Fields(v, where, out, 0);
  }

  // An absent or null value leaves *out untouched, so the caller's default stays; the same holds
  // for Int, Bool and TextList.
  Error Text(const Node* v, const std::string& where, std::string* out) {
    if (!v) return {};
    v = yaml::Deref(v);
    if (IsNull(v)) return {};
    // Any scalar is taken as written: "port: 8080" on a text key is "8080".
    if (v->kind != Kind::Scalar) return Error::New(At(v) + where + " must be text, found " + Found(v));
    *out = v->value;
    return {};
  }

  Error Int(const Node* v, const std::string& where, std::int64_t* out) {
    if (!v) return {};
    v = yaml::Deref(v);
    if (IsNull(v)) return {};
    // Built before the checks because three returns use it. For an alias, the line is that of the
    // anchored value, not of the place that refers to it.
    std::string bad = At(v) + where + " must be an integer, found " + Found(v);
    if (v->kind != Kind::Scalar) return Error::New(bad);
    Resolved r = yaml::Resolve(*v);
    if (r == Resolved::Int) {
      bool overflow = false;
      if (auto i = yaml::ParseInt(v->value, &overflow)) {
        *out = *i;
        return {};
      }
      if (overflow) return Error::New(At(v) + where + ": " + Quote(v->value) + " does not fit in 64 bits");
      return Error::New(bad);
    }
    if (r == Resolved::Float) {
      // A whole number written as a float (50.0, 1e3) is taken; a fraction is not.
      auto d = yaml::ParseFloat(v->value);
      // The cast is undefined outside the int64 range, so the bounds are tested first. -2^63 fits
      // but 2^63 does not, hence the strict upper test. 1e3 gives 1000; 50.5 fails the trunc test
      // and 1e19 the upper bound.
      if (d && std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
          *d < 9223372036854775808.0) {
        *out = static_cast<std::int64_t>(*d);
        return {};
      }
    }
    return Error::New(bad);
  }

  Error Bool(const Node* v, const std::string& where, bool* out) {
    if (!v) return {};
    v = yaml::Deref(v);
    if (IsNull(v)) return {};
    if (v->kind == Kind::Scalar && yaml::Resolve(*v) == Resolved::Bool) {
      if (auto b = yaml::ParseBool(v->value, true)) {
        *out = *b;
        return {};
      }
    }
    return Error::New(At(v) + where + " must be true or false, found " + Found(v));
  }

  Error TextList(const Node* v, const std::string& where, std::vector<std::string>* out) {
    if (!v) return {};
    v = yaml::Deref(v);
    if (IsNull(v)) return {};
    if (v->kind != Kind::Sequence) return Error::New(At(v) + where + " must be a list, found " + Found(v));
    for (size_t i = 0; i < v->content.size(); i++) {
      // s starts empty, so a null entry becomes an empty text and keeps its place. Indexes in
      // messages count from 0: server.allowed_hosts[1] is the second host.
      std::string s;
      if (Error e = Text(v->content[i].get(), where + "[" + std::to_string(i) + "]", &s)) return e;
      out->push_back(std::move(s));
    }
    return {};
  }

  Error Agents(const Node* v, std::vector<AgentCredential>* out) {
    if (!v) return {};
    v = yaml::Deref(v);
    if (IsNull(v)) return {};
    if (v->kind != Kind::Sequence) return Error::New(At(v) + "allowed_agents must be a list, found " + Found(v));
    for (size_t i = 0; i < v->content.size(); i++) {
      std::string where = "allowed_agents[" + std::to_string(i) + "]";
      const Node* item = yaml::Deref(v->content[i].get());
      AgentCredential a;
      // A null entry still adds an empty credential, so positions match the file. Missing fields
      // stay empty too; no error is raised for them here.
      if (!IsNull(item)) {
        if (item->kind != Kind::Mapping) return Error::New(At(item) + where + " must be a mapping, found " + Found(item));
        std::vector<Pair> f;
        Error err = Fields(item, where, &f, 0);
        if (!err) err = Text(Find(f, "api_key"), where + ".api_key", &a.APIKey);
        if (!err) err = Text(Find(f, "api_secret"), where + ".api_secret", &a.APISecret);
        if (!err) err = Text(Find(f, "agent_id"), where + ".agent_id", &a.AgentID);
        if (!err) err = Text(Find(f, "agent_name"), where + ".agent_name", &a.AgentName);
        if (err) return err;
        Ignored(f, where);
      }
      out->push_back(std::move(a));
    }
    return {};
  }

  std::vector<std::string>* ignored_;
  std::vector<std::pair<int, std::string>> found_;  // line, text
  size_t budget_ = 0;
};

}  // namespace

Result<GatewayConfig> ParseConfig(const std::string& text, std::vector<std::string>* ignored) {
  auto [stream, err] = yaml::Parse(text);
  if (err) return {{}, err};
  GatewayConfig cfg;
  // stream has to live until Decode returns, as the pairs point into it. A failure returns an
  // empty config, not the half-filled cfg.
  if (Error e = Decoder(ignored).Decode(stream, &cfg)) return {{}, e};
  return {std::move(cfg), {}};
}

Result<GatewayConfig> LoadConfig(const std::string& path, std::vector<std::string>* ignored) {
  auto [data, readErr] = fs::ReadFile(path);
  if (readErr) return {{}, Error::Wrap("read config file: ", readErr)};
  auto [cfg, err] = ParseConfig(data, ignored);
  if (err) return {{}, Error::Wrap("parse config file: ", err)};
  // ParseConfig accepts a text without agents; the demand is made here. By now ignored may already
  // hold notes, even when this returns an error.
  if (cfg.AllowedAgents.empty()) return {{}, Error::New("config error: allowed_agents must not be empty")};
  return {std::move(cfg), {}};
}

}  // namespace ferrolane::core

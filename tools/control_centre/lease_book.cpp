/*
 * Keeps the book of proxy leases: which agent holds which pool endpoint, and until when. Each
 * public operation checks its members, takes mu_, drops what has run out and then works on the
 * maps through the helpers ending in Locked, which expect the lock to be held. Endpoints are known
 * by their index in pool_, so the pool's order must stay as it was at construction. Failures come
 * back as an Outcome with a code and message, plus a note naming the lease or session where there
 * is one.
 */
#include "lease_book.h"

#include <algorithm>
#include <set>

#include "pkg/jsonx/member.h"
#include "pkg/net/hostport.h"

namespace ferrolane::cc {
namespace {

constexpr std::size_t kFaultHistory = 200;

Outcome badRequest(std::string message) { return Outcome{kBadRequest, std::move(message), nullptr, ""}; }

// Members as the daemon reads them: absent or null leaves the value empty.
using jsonx::PresentMember;
using jsonx::ReadMember;

}  // namespace

LeaseBook::LeaseBook(std::vector<Endpoint> pool, std::int64_t leaseTTL, std::int64_t faultCooldown, Clock now,
                     IDSource newID)
    : pool_(std::move(pool)), ttl_(leaseTTL), cooldown_(faultCooldown), now_(std::move(now)), newID_(std::move(newID)) {}

std::string LeaseBook::endpointName(std::size_t i) const {
  return JoinHostPort(pool_[i].host, pool_[i].port);
}

// Runs before any pick or lookup, because pickLocked counts every lease left in the map and treats
// every entry in faultyUntil_ as still faulty, without looking at times.
void LeaseBook::purgeExpiredLocked(std::int64_t now) {
  for (auto it = leases_.begin(); it != leases_.end();) {
    // A lease ends at its expireAt, not after it: granted at 1000 with a ttl of 500, it is gone at
    // 1500.
    if (it->second.expireAt <= now) {
      it = leases_.erase(it);
      counters_["expired"]++;
    } else {
      ++it;
    }
  }
  for (auto it = faultyUntil_.begin(); it != faultyUntil_.end();) {
    it = it->second <= now ? faultyUntil_.erase(it) : std::next(it);
  }
}

// Returns the index of the best free endpoint, or -1 when all are faulty, full or skipped. The
// wished place only ranks endpoints and excludes none, so an agent may get a proxy from elsewhere.
long LeaseBook::pickLocked(const std::string& province, const std::string& city, long skip) const {
  std::vector<std::int64_t> load(pool_.size(), 0);
  for (const auto& [id, l] : leases_) load[l.endpoint]++;
  long best = -1;
  int bestScore = -1;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    const Endpoint& e = pool_[i];
    if (static_cast<long>(i) == skip || faultyUntil_.count(i)) continue;
    // A maxLeases of 0 or less means no limit.
    if (e.maxLeases > 0 && load[i] >= e.maxLeases) continue;
    bool provinceOK = !province.empty() && e.province == province;
    bool cityOK = !city.empty() && e.city == city;
    // Province outweighs city. For a wish of GD and SZ, an endpoint in both scores 3, another city
    // in GD 2, a city SZ in another province 1, and the rest 0.
    int score = (provinceOK ? 2 : 0) + (cityOK ? 1 : 0);
    // The first candidate wins on score alone, as 0 is above -1, so load is never indexed with a
    // best of -1. Equal scores go to the endpoint with fewer leases, then to the earlier one in
    // the pool.
    if (score > bestScore || (score == bestScore && load[i] < load[static_cast<std::size_t>(best)])) {
      best = static_cast<long>(i);
      bestScore = score;
    }
  }
  return best;
}

LeaseBook::Lease& LeaseBook::grantLocked(const std::string& agentID, const std::string& sessionID,
                                         const std::string& province, const std::string& city,
                                         std::size_t endpoint, std::int64_t now) {
  std::string id;
  // Drawn again until unused, since an id already in the map would overwrite another lease. newID_
  // must therefore come up with a fresh id sooner or later.
  do {
    id = newID_();
  } while (leases_.count(id));
  Lease l{id, agentID, sessionID, endpoint, province, city, now, now + ttl_, 0};
  // The reference is to the stored lease, not to the local l, so callers may use it until the
  // lease is erased.
  return leases_[id] = l;
}

json LeaseBook::leaseResultLocked(const Lease& l) const {
  const Endpoint& e = pool_[l.endpoint];
  json r = json::object();
  r["proxy_id"] = l.id;
  r["proxy_host"] = e.host;
  r["socks_port"] = e.port;
  r["proxy_user"] = e.user;
  r["proxy_pass"] = e.pass;
  r["expire_at"] = l.expireAt;
  r["public_ip"] = e.publicIP;
  // The location is null only when all three names are empty; otherwise empty ones are sent as
  // empty strings.
  if (e.province.empty() && e.city.empty() && e.district.empty()) {
    r["location"] = nullptr;
  } else {
    r["location"] = json{{"province", e.province}, {"city", e.city}, {"district", e.district}};
  }
  return r;
}

// Returns the agent's own lease, or null with out filled in. The pointer goes into leases_, so it
// must not be used once that lease is erased.
LeaseBook::Lease* LeaseBook::findLocked(const std::string& agentID, const json& req, Outcome& out) {
  std::string id;
  if (ReadMember(req, "proxy_id", id) || id.empty()) {
    out = badRequest("proxy_id required");
    return nullptr;
  }
  auto it = leases_.find(id);
  // Another agent's lease gets the same answer as one that does not exist.
  if (it == leases_.end() || it->second.agentID != agentID) {
    out = Outcome{kUnknownLease, "lease not found", nullptr, "lease=" + id};
    return nullptr;
  }
  return &it->second;
}

Outcome LeaseBook::Acquire(const std::string& agentID, const json& req) {
  std::string session, province, city;
  if (ReadMember(req, "session_id", session) || ReadMember(req, "province", province) ||
      ReadMember(req, "city", city)) {
    return badRequest("session_id, province and city must be strings");
  }
  std::lock_guard lock(mu_);
  std::int64_t now = now_();
  purgeExpiredLocked(now);
  // Counts attempts, including those that find no proxy.
  counters_["acquire"]++;
  long pick = pickLocked(province, city, -1);
  if (pick < 0) return Outcome{kNoProxy, "no proxy available", nullptr, "session=" + session};
  Lease& l = grantLocked(agentID, session, province, city, static_cast<std::size_t>(pick), now);
  return Outcome{kOK, "ok", leaseResultLocked(l),
                 "lease=" + l.id + " session=" + session + " endpoint=" + endpointName(l.endpoint)};
}

Outcome LeaseBook::Renew(const std::string& agentID, const json& req) {
  std::string session;
  if (ReadMember(req, "session_id", session)) return badRequest("session_id must be a string");
  std::lock_guard lock(mu_);
  std::int64_t now = now_();
  counters_["renew"]++;
  // Looked up before the purge, which would erase the lease and leave only kUnknownLease to
  // answer. A wrong type is ignored here because findLocked reads the member again and refuses it.
  std::string id;
  (void)ReadMember(req, "proxy_id", id);
  auto it = leases_.find(id);
  if (it != leases_.end() && it->second.agentID == agentID && it->second.expireAt <= now) {
    leases_.erase(it);
    counters_["expired"]++;
    return Outcome{kLeaseExpired, "lease expired", nullptr, "lease=" + id};
  }
  purgeExpiredLocked(now);
  Outcome out;
  Lease* l = findLocked(agentID, req, out);
  if (l == nullptr) return out;
  // The new term starts from now, not from the old end: renewing early does not add up the time
  // left.
  l->expireAt = now + ttl_;
  l->renewals++;
  return Outcome{kOK, "ok", json{{"proxy_id", l->id}, {"expire_at", l->expireAt}}, "lease=" + l->id};
}

Outcome LeaseBook::Release(const std::string& agentID, const json& req) {
  std::lock_guard lock(mu_);
  purgeExpiredLocked(now_());
  counters_["release"]++;
  Outcome out;
  Lease* l = findLocked(agentID, req, out);
  if (l == nullptr) return out;
  // Copied first, because l points into the entry being erased and the note still needs the id.
  std::string id = l->id;
  leases_.erase(id);
  return Outcome{kOK, "ok", nullptr, "lease=" + id};
}

// Takes the reported lease away, rests its endpoint for the cooldown and tries to grant another in
// the same session. Other leases on that endpoint stay valid, but it gets no new ones meanwhile.
Outcome LeaseBook::ReportFault(const std::string& agentID, const json& req) {
  std::string type, msg;
  if (ReadMember(req, "error_type", type) || ReadMember(req, "error_msg", msg)) {
    return badRequest("error_type and error_msg must be strings");
  }
  std::lock_guard lock(mu_);
  std::int64_t now = now_();
  purgeExpiredLocked(now);
  counters_["report_fault"]++;
  Outcome out;
  Lease* l = findLocked(agentID, req, out);
  if (l == nullptr) return out;

  // A full copy, as the session, wish and endpoint are all needed after the erase.
  Lease old = *l;
  leases_.erase(old.id);
  // A further report on the same endpoint starts the cooldown anew.
  faultyUntil_[old.endpoint] = now + cooldown_;
  json fault = {{"at", now},          {"lease_id", old.id},   {"agent_id", agentID},
                {"session_id", old.sessionID}, {"endpoint", endpointName(old.endpoint)},
                {"error_type", type}, {"error_msg", msg},     {"replacement", nullptr}};

  json result = {{"new_proxy", nullptr}};
  std::string note = "lease=" + old.id + " faulty=" + endpointName(old.endpoint);
  // Uses the place first asked for, not the one the old endpoint was in, so a second-best match
  // does not narrow the next pick. Without a replacement the report still succeeds, with new_proxy
  // null.
  long pick = pickLocked(old.wishProvince, old.wishCity, static_cast<long>(old.endpoint));
  if (pick >= 0) {
    Lease& n = grantLocked(agentID, old.sessionID, old.wishProvince, old.wishCity, static_cast<std::size_t>(pick), now);
    result["new_proxy"] = leaseResultLocked(n);
    fault["replacement"] = n.id;
    note += " replacement=" + n.id + " endpoint=" + endpointName(n.endpoint);
  }
  faults_.push_back(std::move(fault));
  // Each report adds one entry, so dropping one keeps the history at kFaultHistory.
  if (faults_.size() > kFaultHistory) faults_.pop_front();
  return Outcome{kOK, "ok", std::move(result), note};
}

// Compares the proxies an agent says it runs with the leases it holds, and records the result for
// the ledger. It neither renews nor frees a lease.
Outcome LeaseBook::Heartbeat(const std::string& agentID, const json& req) {
  std::string gateway, version;
  std::vector<std::string> active;
  if (ReadMember(req, "gateway", gateway) || ReadMember(req, "version", version)) {
    return badRequest("gateway and version must be strings");
  }
  if (const json* a = PresentMember(req, "active_proxies")) {
    if (!a->is_array()) return badRequest("active_proxies must be an array of strings");
    for (const auto& v : *a) {
      if (!v.is_string()) return badRequest("active_proxies must be an array of strings");
      active.push_back(v.get<std::string>());
    }
  }
  std::lock_guard lock(mu_);
  std::int64_t now = now_();
  purgeExpiredLocked(now);
  counters_["heartbeat"]++;
  // The set drops repeats, so an id sent twice is listed once in unknown_proxies; active_proxies
  // and the note keep the list as sent.
  std::set<std::string> listed(active.begin(), active.end());
  json unknown = json::array(), unreported = json::array();
  for (const auto& id : listed) {
    auto it = leases_.find(id);
    if (it == leases_.end() || it->second.agentID != agentID) unknown.push_back(id);
  }
  // If the agent holds A and B but reports B and C, then C is unknown and A is unreported.
  for (const auto& [id, l] : leases_) {
    if (l.agentID == agentID && !listed.count(id)) unreported.push_back(id);
  }
  // Read before the record is replaced: only the latest heartbeat of each agent is kept, and the
  // count is carried over.
  std::int64_t count = heartbeats_.count(agentID) ? heartbeats_[agentID]["count"].get<std::int64_t>() + 1 : 1;
  heartbeats_[agentID] = {{"agent_id", agentID},     {"at", now},
                          {"count", count},          {"gateway", gateway},
                          {"version", version},      {"active_proxies", active},
                          {"unknown_proxies", unknown}, {"unreported_leases", unreported}};
  return Outcome{kOK, "ok", nullptr, "proxies=" + std::to_string(active.size())};
}

// Takes the whole picture under one lock, so its parts agree with each other. It purges first,
// which means that reading the ledger can raise the "expired" counter.
json LeaseBook::Ledger() {
  std::lock_guard lock(mu_);
  std::int64_t now = now_();
  purgeExpiredLocked(now);
  json leases = json::array();
  for (const auto& [id, l] : leases_) {
    leases.push_back({{"lease_id", l.id},
                      {"agent_id", l.agentID},
                      {"session_id", l.sessionID},
                      {"endpoint", endpointName(l.endpoint)},
                      {"province", pool_[l.endpoint].province},
                      {"city", pool_[l.endpoint].city},
                      {"created_at", l.createdAt},
                      {"expire_at", l.expireAt},
                      {"renewals", l.renewals}});
  }
  json heartbeats = json::array();
  for (const auto& [agent, hb] : heartbeats_) heartbeats.push_back(hb);
  json faulty = json::array();
  for (const auto& [i, until] : faultyUntil_) faulty.push_back({{"endpoint", endpointName(i)}, {"until", until}});
  json faults = json::array();
  for (const auto& f : faults_) faults.push_back(f);
  return {{"now", now},       {"leases", leases},          {"heartbeats", heartbeats},
          {"faults", faults}, {"faulty_endpoints", faulty}, {"counters", counters_}};
}

}  // namespace ferrolane::cc

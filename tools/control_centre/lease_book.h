// The control centre's proxies and the leases it grants on them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrolane::cc {

using nlohmann::json;

struct Endpoint {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string pass;
  std::string province;
  std::string city;
  std::string district;
  std::string publicIP;
  std::int64_t maxLeases = 0;  // 0: no limit
};

// Business outcome codes of the envelope.
enum OutcomeCode {
  kOK = 0,
  kBadRequest = 1000,
  kNoProxy = 2001,
  kUnknownLease = 2002,
  kLeaseExpired = 2003,
};

struct Outcome {
  int code = kOK;
  std::string message = "ok";
  json result;        // null when there is none
  std::string note;  // for the request log; never a password
};

class LeaseBook {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  using IDSource = std::function<std::string()>;

  LeaseBook(std::vector<Endpoint> pool, std::int64_t leaseTTL, std::int64_t faultCooldown, Clock now,
            IDSource newID);

  Outcome Acquire(const std::string& agentID, const json& req);
  Outcome Renew(const std::string& agentID, const json& req);
  Outcome Release(const std::string& agentID, const json& req);
  Outcome ReportFault(const std::string& agentID, const json& req);
  Outcome Heartbeat(const std::string& agentID, const json& req);

  // Live leases, the last heartbeat of every agent, recent faults and
  // counters; no passwords.
  json Ledger();

 private:
  struct Lease {
    std::string id;
    std::string agentID;
    std::string sessionID;
    std::size_t endpoint = 0;
    std::string wishProvince;
    std::string wishCity;
    std::int64_t createdAt = 0;
    std::int64_t expireAt = 0;
    std::int64_t renewals = 0;
  };

  void purgeExpiredLocked(std::int64_t now);
  // The best endpoint for the wishes, or -1; skip is an endpoint to avoid.
  long pickLocked(const std::string& province, const std::string& city, long skip) const;
  Lease& grantLocked(const std::string& agentID, const std::string& sessionID, const std::string& province,
                     const std::string& city, std::size_t endpoint, std::int64_t now);
  json leaseResultLocked(const Lease& l) const;
  // The caller's own live lease named by "proxy_id", or an outcome saying why not.
  Lease* findLocked(const std::string& agentID, const json& req, Outcome& out);
  std::string endpointName(std::size_t i) const;

  std::vector<Endpoint> pool_;
  std::int64_t ttl_;
  std::int64_t cooldown_;
  Clock now_;
  IDSource newID_;

  std::mutex mu_;
  std::map<std::string, Lease> leases_;
  std::map<std::size_t, std::int64_t> faultyUntil_;
  std::map<std::string, json> heartbeats_;  // by agent
  std::deque<json> faults_;                  // the most recent ones
  std::map<std::string, std::int64_t> counters_;
};

}  // namespace ferrolane::cc

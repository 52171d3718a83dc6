// Runs against a real ferrolane-cc over TLS; tests/shell/central_tls.sh sets
// it up and trusts its test CA through the system bundle.
#include <cstdlib>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "infra/centralapi/client.h"

namespace ferrolane::centralapi {
namespace {

using core::AgentCredential;
using jsonx::json;
using jsonx::ordered_json;

// The status stays 0 when no response arrives. The error is set for a failed transfer, while an
// HTTP refusal such as 401 counts as a completed one and leaves it empty.
struct RawAnswer {
  long status = 0;
  std::string body;
  std::string error;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// the one handed over would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A bare libcurl exchange with headers of the test's choosing.
RawAnswer raw(const std::string& url, const std::vector<std::string>& headers, const std::string* body) {
  RawAnswer a;
  CURL* c = curl_easy_init();
  struct curl_slist* h = nullptr;
  for (const auto& line : headers) h = curl_slist_append(h, line.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl keeps the pointer to this list and does not copy it, so the list can be freed only
  // after the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // Without a body the request stays a GET; setting the post fields turns it into a POST. The
  // bytes are not copied, so the caller's string must outlive the call, and the explicit size
  // keeps libcurl from measuring it up to the first zero byte.
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return a;
}

class TLSIntegration : public ::testing::Test {
 protected:
  // The skip returns from SetUp and keeps the test body from running, so base, cred and api are
  // set whenever a body runs. All three variables are needed.
  void SetUp() override {
    const char* url = std::getenv("FL_CC_URL");
    const char* key = std::getenv("FL_CC_API_KEY");
    const char* secret = std::getenv("FL_CC_API_SECRET");
    if (url == nullptr || key == nullptr || secret == nullptr) {
      GTEST_SKIP() << "needs a running control centre (tests/shell/central_tls.sh)";
    }
    base = url;
    cred = AgentCredential{key, secret, "", ""};
    api = NewCentralAPI(base);
  }

  // Reads the centre's own view of its leases and heartbeats, without signing headers, so results
  // can be checked apart from what the client reports. The status check is an EXPECT because a
  // fatal assertion cannot be used in a function that returns a value.
  json Ledger() {
    RawAnswer a = raw(base + "/api/ledger", {}, nullptr);
    EXPECT_EQ(a.status, 200) << a.error;
    return json::parse(a.body);
  }

  // The live leases of one session.
  std::vector<json> LeasesOf(const std::string& session) {
    std::vector<json> out;
    // The ledger is held in a named variable because looping over a member of a temporary could
    // leave the loop with a dangling reference.
    json ledger = Ledger();
    for (const auto& l : ledger["leases"]) {
      if (l["session_id"] == session) out.push_back(l);
    }
    return out;
  }

  std::string base;
  AgentCredential cred;
  std::unique_ptr<CentralAPI> api;
  Context bg = Context::Background();
};

// Walks one lease through its life: acquire, renew, heartbeat, fault, release. The steps depend on
// their order, since each uses the lease ID an earlier one returned, and the fault replaces the
// first ID with a new one.
TEST_F(TLSIntegration, FiveOperationsAndTheLedger) {
  const std::string session = "02:00:00:00:00:01";
  auto [p, err] = api->AcquireProxy(bg, cred, session, "Beijing", "");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ProxyID.empty());
  EXPECT_EQ(p->Port, 1080);
  EXPECT_EQ(p->Protocol, "socks5");
  ASSERT_TRUE(p->Location);
  EXPECT_EQ(p->Location->Province, "Beijing");
  EXPECT_GT(p->ExpireAt, 0);

  auto held = LeasesOf(session);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["lease_id"], p->ProxyID);
  EXPECT_EQ(held[0]["endpoint"], p->ServerIP + ":1080");
  // Searching the whole dumped ledger catches the password under whatever key it might appear. An
  // empty password would fail here too, since find returns 0 for it.
  EXPECT_EQ(Ledger().dump().find(p->Pass), std::string::npos) << "the ledger shows a proxy password";

  auto [expiry, rerr] = api->RenewProxy(bg, cred, p->ProxyID, "");
  ASSERT_FALSE(rerr) << rerr.Message();
  // An equal expiry is accepted, because the renewal follows the acquire at once.
  EXPECT_GE(expiry, p->ExpireAt);

  ordered_json hb = ordered_json::object();
  hb["active_proxies"] = ordered_json::array({p->ProxyID});
  hb["gateway"] = "gw-test";
  hb["version"] = "v0.9.31";
  ASSERT_FALSE(api->AgentHeartbeat(bg, cred, hb));
  bool recorded = false;
  json ledger = Ledger();
  for (const auto& h : ledger["heartbeats"]) {
    // Gateway and proxy list must both match, so heartbeats from other senders in the same ledger
    // are passed over.
    if (h["gateway"] == "gw-test" && h["active_proxies"] == json::array({p->ProxyID})) recorded = true;
  }
  EXPECT_TRUE(recorded);

  auto [np, ferr] = api->ReportFault(bg, cred, p->ProxyID, "CONN_REFUSED", "connection refused");
  ASSERT_FALSE(ferr) << ferr.Message();
  ASSERT_TRUE(np) << "the pool has a second endpoint";
  EXPECT_NE(np->ProxyID, p->ProxyID);
  EXPECT_NE(np->ServerIP, p->ServerIP);
  // Still one lease for the session: the replacement took the place of the faulty one and was not
  // added beside it.
  held = LeasesOf(session);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["lease_id"], np->ProxyID);
  EXPECT_EQ(held[0]["province"], "Beijing") << "the replacement keeps the wish";

  ASSERT_FALSE(api->ReleaseProxy(bg, cred, np->ProxyID));
  EXPECT_TRUE(LeasesOf(session).empty());

  // A released lease cannot be renewed.
  auto [none, gone] = api->RenewProxy(bg, cred, np->ProxyID, "");
  // This prefix marks a refusal reported by the API itself, unlike the "http error 401: " that the
  // tests below expect for bad credentials.
  EXPECT_TRUE(gone.Message().starts_with("api error code ")) << gone.Message();
}

TEST_F(TLSIntegration, RefusesStrangersAndReplays) {
  AgentCredential wrong = cred;
  wrong.APISecret += "x";
  Error err = api->ReleaseProxy(bg, wrong, "px-none");
  EXPECT_TRUE(err.Message().starts_with("http error 401: ")) << err.Message();

  AgentCredential stranger{"no-such-key", "whatever", "", ""};
  err = api->AcquireProxy(bg, stranger, "02:00:00:00:00:02", "", "").err;
  EXPECT_TRUE(err.Message().starts_with("http error 401: ")) << err.Message();
  // A refused acquire must not leave a lease behind.
  EXPECT_TRUE(LeasesOf("02:00:00:00:00:02").empty());

  // The same signed request twice: the second is a replay.
  const std::string body = R"({"session_id":"02:00:00:00:00:03"})";
  using namespace std::chrono;
  // The same millisecond value goes into the signature and into the X-Timestamp header; if the two
  // differed, the signature would not match.
  std::int64_t ts = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The headers are built once and sent twice, so the nonce, time and signature repeat exactly.
  // The client API is not used here because the test has to control these values itself.
  std::vector<std::string> headers{"Content-Type: application/json", "X-Api-Key: " + cred.APIKey,
                                   "X-Api-Signature: " + signRequest(body, ts, cred.APISecret),
                                   "X-Timestamp: " + std::to_string(ts), "X-Nonce: " + newNonce(nullptr)};
  RawAnswer first = raw(base + "/api/proxy/acquire", headers, &body);
  ASSERT_EQ(first.status, 200) << first.error << first.body;
  RawAnswer again = raw(base + "/api/proxy/acquire", headers, &body);
  EXPECT_EQ(again.status, 401) << again.body;
  EXPECT_EQ(json::parse(again.body)["success"], false);
  // The count of 1 shows that the replay was turned away before it could take a second lease.
  EXPECT_EQ(LeasesOf("02:00:00:00:00:03").size(), 1u);

  // The lease was taken by the raw request, so its ID has to come from the response body.
  // Releasing it keeps it from staying live for other tests on the same server.
  std::string id = json::parse(first.body)["result"]["proxy_id"];
  EXPECT_FALSE(api->ReleaseProxy(bg, cred, id));
}

TEST_F(TLSIntegration, VouchesForSelfKeyedAgents) {
  // The form of identity a gateway makes up for a router client: the key
  // doubles as the secret.
  const std::string key = "gw_192-168-1-50_02-00-00-00-00-04";
  AgentCredential made{key, key, key, "Auto-gw-02:00:00:00:00:04"};
  auto [p, err] = api->AcquireProxy(bg, made, "02:00:00:00:00:04", "", "");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(p);
  auto held = LeasesOf("02:00:00:00:00:04");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Ledger().dump().find(key), std::string::npos) << "the ledger shows a key that is also a secret";
  EXPECT_FALSE(api->ReleaseProxy(bg, made, p->ProxyID));

  // The key was accepted a moment ago with itself as the secret, and must still be refused when
  // signed with a different one.
  AgentCredential forged{key, "another-secret", key, ""};
  Error refused = api->AcquireProxy(bg, forged, "02:00:00:00:00:04", "", "").err;
  EXPECT_TRUE(refused.Message().starts_with("http error 401: ")) << refused.Message();
}

TEST_F(TLSIntegration, CertificateNameIsChecked) {
  // The test certificate names 127.0.0.1 only.
  std::string byName = base;
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  Error err = NewCentralAPI(byName)->ReleaseProxy(bg, cred, "px-none");
  // This prefix, and not "http error", shows that the request failed before any HTTP status came
  // back.
  EXPECT_TRUE(err.Message().starts_with("do request: ")) << err.Message();
}

}  // namespace
}  // namespace ferrolane::centralapi

/*
 * Calls the control centre's HTTP API and turns its answers into leases, expiry times or errors.
 * Each API method builds a JSON body and hands it to doRequest, which signs it, sends it through
 * the transport and passes the answer to decodeAnswer. That unwraps the common envelope and gives
 * the inner result to the decoder the method supplied, which fills the method's local variables.
 * Failures come back as Error values with a prefix naming the stage that failed.
 */
#include "infra/centralapi/client.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "infra/centralapi/transport.h"
#include "pkg/jsonx/member.h"

namespace ferrolane::centralapi {

using core::AgentCredential;
using core::ProxyConfig;
using core::ProxyLocation;
using jsonx::json;
using jsonx::ordered_json;

namespace {

using jsonx::NeedObject;
using jsonx::PresentMember;
using jsonx::ReadMember;

// Errors compose: the first failure wins.
template <typename... Fs>
Error firstError(Fs&&... steps) {
  // The fold over the comma operator runs the steps from left to right; once err is set, the
  // remaining steps are skipped, so later members stay unread.
  Error err;
  ((err ? void() : void(err = steps())), ...);
  return err;
}

// The envelope around each answer. result points into the parsed document, so it must not outlive
// it.
struct baseResponse {
  bool success = false;
  std::int64_t code = 0;
  std::string message;
  const json* result = nullptr;  // present and not null
};

// A bare null document is accepted and leaves the defaults, so success stays false and
// decodeAnswer reports it as API error code 0.
Error decodeBase(const json& doc, baseResponse& out) {
  if (doc.is_null()) return {};
  if (Error err = NeedObject(doc, "baseResponse")) return err;
  if (Error err = firstError([&] { return ReadMember(doc, "success", out.success); },
                             [&] { return ReadMember(doc, "code", out.code); },
                             [&] { return ReadMember(doc, "message", out.message); })) {
    return err;
  }
  out.result = PresentMember(doc, "result");
  return {};
}

// The lease members shared by acquireResult and the replacement of
// reportFaultResult.
Error decodeLease(const json& r, ProxyConfig& p) {
  // The centre's member names differ from those in the state file: proxy_host fills ServerIP and
  // socks_port fills Port. Protocol is not among them; the callers set it themselves.
  return firstError([&] { return ReadMember(r, "proxy_id", p.ProxyID); },
                    [&] { return ReadMember(r, "proxy_host", p.ServerIP); },
                    [&] { return ReadMember(r, "socks_port", p.Port); },
                    [&] { return ReadMember(r, "proxy_user", p.User); },
                    [&] { return ReadMember(r, "proxy_pass", p.Pass); });
}

// Values JSON cannot carry make the body unwritable.
Error checkWritable(const ordered_json& v) {
  // Walks arrays and objects down to each number. It is needed because the JSON library's own dump
  // writes NaN and infinity as null, which would change the message without an error.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return Error::New("json: unsupported value: NaN");
    if (std::isinf(d)) return Error::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    return {};
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (Error err = checkWritable(item)) return err;
    }
  }
  return {};
}

// Refuses control characters other than tab, and DEL; a line break in a value would otherwise end
// the header early. Reading bytes as unsigned lets those from 0x80 up pass instead of counting as
// negative and so below 0x20.
bool validHeaderValue(const std::string& v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Checks in order: valid JSON, a well-formed envelope, the success flag, then the result. Parser
// exceptions are turned into an Error here. When success is false the result is ignored and the
// centre's code and message become the error.
Error decodeAnswer(std::string_view body, const CentralAPI::ResultDecoder& out) {
  json doc;
  try {
    doc = json::parse(jsonx::ValidUTF8(body));
  } catch (const json::exception& e) {
    return Error::Wrap("decode base response: ", Error::New(e.what()));
  }
  baseResponse base;
  if (Error err = decodeBase(doc, base)) return Error::Wrap("decode base response: ", err);
  if (!base.success) {
    return Error::New("api error code " + std::to_string(base.code) + ": " + base.message);
  }
  // The decoder is optional, and it is not called when the result is missing or null; the request
  // still counts as successful then, and the caller's variables keep their initial values.
  if (out && base.result != nullptr) {
    if (Error err = out(*base.result)) return Error::Wrap("decode result: ", err);
  }
  return {};
}

Error decodeAcquireResult(const json& r, ProxyConfig& p) {
  if (Error err = NeedObject(r, "acquireResult")) return err;
  if (Error err = firstError([&] { return decodeLease(r, p); },
                             [&] { return ReadMember(r, "expire_at", p.ExpireAt); },
                             [&] { return ReadMember(r, "public_ip", p.PublicIP); })) {
    return err;
  }
  const json* loc = PresentMember(r, "location");
  // The location is optional, but one that is present and malformed fails the whole answer.
  if (loc == nullptr) return {};
  ProxyLocation l;
  if (Error err = core::FromJSON(*loc, l)) return err;
  p.Location = l;
  return {};
}

Error decodeRenewResult(const json& r, std::int64_t& expireAt) {
  if (Error e = NeedObject(r, "renewResult")) return e;
  // The ID is read only to check its type: a proxy_id that is not a string fails the answer,
  // though its value goes unused.
  std::string ignoredID;
  return firstError([&] { return ReadMember(r, "proxy_id", ignoredID); },
                    [&] { return ReadMember(r, "expire_at", expireAt); });
}

Error decodeFaultResult(const json& r, std::shared_ptr<ProxyConfig>& replacement) {
  if (Error e = NeedObject(r, "reportFaultResult")) return e;
  const json* np = PresentMember(r, "new_proxy");
  // No replacement offered is not an error; the caller's pointer stays as it was.
  if (np == nullptr) return Error();
  if (Error e = NeedObject(*np, "member \"new_proxy\"")) return e;
  auto p = std::make_shared<ProxyConfig>();
  if (Error e = decodeLease(*np, *p)) return e;
  p->Protocol = "socks5";
  // Handed over last, so a lease that fails to decode never reaches the caller.
  replacement = std::move(p);
  return Error();
}

CentralAPI::CentralAPI(std::string baseURL, Options opts)
    : baseURL(std::move(baseURL)),
      timeout(opts.timeout),
      httpClient(std::make_unique<httpTransport>(opts.timeout, opts.maxResponseBytes)),
      random(std::move(opts.random)) {}

// Defined here, where transport.h is included, because destroying the unique_ptr needs the
// complete httpTransport type.
CentralAPI::~CentralAPI() = default;

Error CentralAPI::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                            const AgentCredential* cred, const ordered_json* body, const ResultDecoder& out) {
  // A request without a body still sends an empty object. This same string is both signed and
  // sent, so it must not change after the signature is made.
  std::string payload = "{}";
  if (body != nullptr) {
    if (Error err = checkWritable(*body)) return Error::Wrap("marshal request: ", err);
    payload = jsonx::Marshal(*body);
  }

  const std::string m(method);
  const std::string url = baseURL + std::string(path);
  // Checked before the nonce is drawn and the request signed, so a bad URL fails without that
  // work.
  if (Error err = httpClient->Validate(m, url)) return Error::Wrap("new request: ", err);

  std::vector<std::string> headers{"Content-Type: application/json"};
  if (cred != nullptr) {
    if (!validHeaderValue(cred->APIKey)) {
      return Error::New("do request: net/http: invalid header field value for \"X-Api-Key\"");
    }
    std::string nonce = newNonce(random);
    // newNonce signals failure by an empty string; the request is then not sent at all.
    if (nonce.empty()) return Error::New("new nonce: the system's random source failed");
    // Read once, because the X-Timestamp header must carry the very value that went into the
    // signature.
    std::int64_t ts = nowMillis();
    headers.push_back("X-Api-Key: " + cred->APIKey);
    headers.push_back("X-Api-Signature: " + signRequest(payload, ts, core::SigningSecret(*cred)));
    headers.push_back("X-Timestamp: " + std::to_string(ts));
    headers.push_back("X-Nonce: " + nonce);
  }

  httpExchange ex = httpClient->Do(ctx, m, url, headers, payload);
  // answered tells a failure while reading the response from one before any response came.
  if (ex.err) return Error::Wrap(ex.answered ? "read response: " : "do request: ", ex.err);
  // Only 200 to 299 goes on to decoding; a 301 or a 404 becomes an error that carries the body as
  // text.
  if (ex.status < 200 || ex.status > 299) {
    return Error::New("http error " + std::to_string(ex.status) + ": " + ex.body);
  }

  return decodeAnswer(ex.body, out);
}

Result<std::shared_ptr<ProxyConfig>> CentralAPI::AcquireProxy(const Context& ctx, const AgentCredential& cred,
                                                              const std::string& sessionID,
                                                              const std::string& province,
                                                              const std::string& city) {
  ordered_json req = ordered_json::object();
  // Empty preferences are left out of the body rather than sent as empty strings.
  if (!sessionID.empty()) req["session_id"] = sessionID;
  if (!province.empty()) req["province"] = province;
  if (!city.empty()) req["city"] = city;

  ProxyConfig p;
  Error err = doRequest(ctx, "POST", "/api/proxy/acquire", &cred, &req,
                        [&](const json& r) { return decodeAcquireResult(r, p); });
  if (err) return {nullptr, err};
  // The answer's decoder does not set the protocol, so it is filled in here.
  p.Protocol = "socks5";
  return {std::make_shared<ProxyConfig>(std::move(p)), {}};
}

Result<std::int64_t> CentralAPI::RenewProxy(const Context& ctx, const AgentCredential& cred,
                                            const std::string& proxyID, const std::string& sessionID) {
  ordered_json req = ordered_json::object();
  req["proxy_id"] = proxyID;
  if (!sessionID.empty()) req["session_id"] = sessionID;

  std::int64_t expireAt = 0;
  Error err = doRequest(ctx, "POST", "/api/proxy/renew", &cred, &req,
                        [&](const json& r) { return decodeRenewResult(r, expireAt); });
  if (err) return {0, err};
  return {expireAt, {}};
}

Error CentralAPI::ReleaseProxy(const Context& ctx, const AgentCredential& cred, const std::string& proxyID) {
  ordered_json req = ordered_json::object();
  req["proxy_id"] = proxyID;
  // No decoder: the envelope's success flag alone decides the outcome.
  return doRequest(ctx, "POST", "/api/proxy/release", &cred, &req, nullptr);
}

Result<std::shared_ptr<ProxyConfig>> CentralAPI::ReportFault(const Context& ctx, const AgentCredential& cred,
                                                             const std::string& proxyID,
                                                             const std::string& errorType,
                                                             const std::string& errorMessage) {
  ordered_json req = ordered_json::object();
  req["proxy_id"] = proxyID;
  req["error_type"] = errorType;
  req["error_msg"] = errorMessage;

  std::shared_ptr<ProxyConfig> replacement;
  Error err = doRequest(ctx, "POST", "/api/proxy/report-fault", &cred, &req,
                        [&](const json& r) { return decodeFaultResult(r, replacement); });
  if (err) return {nullptr, err};
  // A null pointer with no error means the centre named no replacement, so callers must test the
  // pointer as well as the error.
  return {replacement, {}};
}

Error CentralAPI::AgentHeartbeat(const Context& ctx, const AgentCredential& cred, const ordered_json& payload) {
  // A null payload is passed as no body, so doRequest sends "{}" instead of the text "null".
  return doRequest(ctx, "POST", "/api/agent/heartbeat", &cred, payload.is_null() ? nullptr : &payload, nullptr);
}

std::unique_ptr<CentralAPI> NewCentralAPI(const std::string& baseURL) { return NewCentralAPI(baseURL, Options{}); }

std::unique_ptr<CentralAPI> NewCentralAPI(const std::string& baseURL, Options opts) {
  return std::make_unique<CentralAPI>(baseURL, std::move(opts));
}

}  // namespace ferrolane::centralapi

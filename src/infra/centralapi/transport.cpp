/*
 * Runs HTTP requests on libcurl handles borrowed from a mutex-guarded pool and turns each outcome
 * into an httpExchange. Do takes a handle, resets and configures it, drives the transfer with the
 * multi interface so that a cancelled context can interrupt the wait, and gives the handle back.
 * Meanwhile the body and header callbacks fill a state record on Do's own stack. Validate does not
 * touch the pool and is not called by Do, so checking the URL first is up to the caller.
 */
#include "infra/centralapi/transport.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include <curl/curl.h>

namespace ferrolane::centralapi {
namespace {

// Limits the handles kept idle, not those in use: a ninth concurrent exchange gets a new handle,
// and give frees it if eight are already parked.
constexpr std::size_t kMaxIdleHandles = 8;
// How often a waiting transfer looks at its context even without a wake-up.
constexpr int kPollMillis = 100;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" becomes "Post", as in Post "https://host/path": cause.
std::string opName(const std::string& method) {
  std::string op = method;
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// The URL for messages, with any password in it blanked out.
std::string redactURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  auto at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  // The text between the first colon and the last @ of the authority is replaced: u:pw@h becomes
  // u:xxxxx@h.
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

struct transferState {
  std::string* body;
  std::size_t maxBody;
  bool tooLarge = false;
  long lastStatus = 0;
  bool answered = false;
};

// A body of exactly maxBody bytes still passes; the chunk that would exceed it is dropped whole.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<transferState*>(user);
  std::size_t len = size * n;
  if (st->body->size() + len > st->maxBody) {
    st->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  st->body->append(data, len);
  return len;
}

// libcurl passes one header line per call, and a blank line closes each header block. After a 100
// block and then a 200 block, only the second blank line sets answered, since lastStatus is then
// 200.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<transferState*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      st->lastStatus = code;
    }
  } else if ((line == "\r\n" || line == "\n") && st->lastStatus >= 200) {
    st->answered = true;  // interim 1xx answers do not count
  }
  return size * n;
}

}  // namespace

// The multi handle holds the connections its easy handle opened, so the two are pooled and freed
// as a pair.
struct httpTransport::handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

httpTransport::httpTransport(std::chrono::milliseconds timeout, std::size_t maxBody)
    : timeout_(timeout), maxBody_(maxBody) {
  globalInit();
}

// Frees idle handles only; one borrowed by a running Do is not in the list, so exchanges must end
// before destruction.
httpTransport::~httpTransport() {
  for (handle* h : idle_) {
    curl_multi_cleanup(h->multi);
    curl_easy_cleanup(h->easy);
    delete h;
  }
}

// Reuses the most recently returned pair or builds one outside the lock; null means libcurl could
// not create it.
httpTransport::handle* httpTransport::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto* h = new handle;
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (h->easy == nullptr || h->multi == nullptr) {
    if (h->multi) curl_multi_cleanup(h->multi);
    if (h->easy) curl_easy_cleanup(h->easy);
    delete h;
    return nullptr;
  }
  return h;
}

void httpTransport::give(handle* h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_multi_cleanup(h->multi);
  curl_easy_cleanup(h->easy);
  delete h;
}

Error httpTransport::Validate(const std::string& method, const std::string& url) const {
  if (!validMethod(method)) return Error::New("net/http: invalid method \"" + method + "\"");
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("out of memory");
  // Flags 0 make libcurl refuse a URL without a scheme.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Error::New("parse \"" + redactURL(url) + "\": " + curl_url_strerror(rc));
  }
  return {};
}

httpExchange httpTransport::Do(const Context& ctx, const std::string& method, const std::string& url,
                               const std::vector<std::string>& headers, const std::string& body) {
  httpExchange ex;
  const std::string op = opName(method) + " \"" + redactURL(url) + "\": ";
  if (ctx.Done()) {
    ex.err = Error::Wrap(op, ctx.Err());
    return ex;
  }
  handle* h = take();
  if (h == nullptr) {
    ex.err = Error::New(op + "cannot create HTTP handle");
    return ex;
  }
  CURL* easy = h->easy;
  curl_easy_reset(easy);  // keeps the connection cache

  struct curl_slist* hdrs = nullptr;
  for (const auto& line : headers) hdrs = curl_slist_append(hdrs, line.c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip

  char errbuf[CURL_ERROR_SIZE] = {0};
  transferState st{&ex.body, maxBody_};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    // POSTFIELDS below already makes this a request with a body; this replaces only the method
    // word.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // libcurl keeps this pointer without copying, so body must stay alive until the transfer ends.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLM* multi = h->multi;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // A cancelled context wakes the poll at once instead of at its next tick.
    ContextHook hook = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      // Completion is checked before cancellation, so a finished answer wins over a context that
      // ended meanwhile.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    }
    // The hook must be gone before the handle goes back, or a late cancellation would wake another
    // exchange's multi handle.
    hook.Reset();
  }
  curl_multi_remove_handle(multi, easy);
  // errbuf and the header list die with this call while the easy handle may live on in the pool,
  // so its pointers are cleared first.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);

  ex.answered = st.answered;
  // answered can be true beside an error, when the headers came but the body failed; status is
  // then left at 0. The size check precedes result, which would only say that writing failed.
  if (canceled) {
    ex.err = Error::Wrap(op, ctx.Err());
  } else if (st.tooLarge) {
    ex.err = Error::New("http: response body larger than " + std::to_string(maxBody_) + " bytes");
  } else if (result != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kGeneric;
    ex.err = Error::New(op + text, kind);
  } else {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ex.status);
    ex.answered = true;
  }
  give(h);
  return ex;
}

}  // namespace ferrolane::centralapi

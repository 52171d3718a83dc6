/*
 * Turns a connection's bytes into requests by stepping through phases kept between calls, so a
 * request may arrive in pieces of any size. Read first waits for a whole head and gives it to
 * ReadHead, which parses it and settles how the body is framed; the caller can then answer at once
 * or lower the body limit. The next Read checks that limit and gathers the body, by its declared
 * length or through Dechunk. Bytes leave the caller's buffer only once used, so those of a
 * following request stay in it.
 */
#include "api/request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace ferrolane::api {
namespace {

// The longest chunk-size or trailer line taken.
constexpr std::size_t kMaxChunkLine = 1024;

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, so decoding cannot fail: "%41"
// becomes 'A' (4 * 16 + 1 = 65), while "%4" stays "%4". The result is not decoded again: "%2541"
// yields "%41".
std::string Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before unescaping, so an escaped '&' or '=' stays inside its name or value: "a=1%262&&b"
// gives ("a", "1&2") and ("b", ""). Repeated names are kept, in order.
Headers ParseQuery(std::string_view q) {
  Headers out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(Unescape(k, true), Unescape(v, true));
  }
  return out;
}

// Drops a carriage return at the back as well: Dechunk cuts its lines at the line feed alone and
// relies on this.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Compares whole list members, so "close" is found in "foo, close" but not in "closed".
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (EqualFold(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

RequestReader::Step RequestReader::Read(std::string& in) {
  if (phase_ == Phase::kHead) {
    // Blank lines before a request line are dropped.
    std::size_t lead = 0;
    // A lone carriage return at the end of the buffer matches neither form and stays until the
    // byte after it has come.
    while (lead < in.size() && (in[lead] == '\n' || in.compare(lead, 2, "\r\n") == 0)) {
      lead += in[lead] == '\n' ? 1 : 2;
    }
    in.erase(0, lead);
    // The head ends at its first blank line, whichever line ends it uses.
    std::size_t end = std::string::npos;
    // Counts the line feed at end and the blank line after it, so that the erase below leaves the
    // buffer at the first byte of the body.
    std::size_t skip = 0;
    for (std::size_t nl = in.find('\n'); nl != std::string::npos && end == std::string::npos;
         nl = in.find('\n', nl + 1)) {
      if (in.compare(nl + 1, 1, "\n") == 0) {
        end = nl;
        skip = 2;
      } else if (in.compare(nl + 1, 2, "\r\n") == 0) {
        end = nl;
        skip = 3;
      }
    }
    // Without its end in sight, a head is too large only once no end still
    // to come could keep it within the limit: the verdict must not depend on
    // where the stream was cut.
    std::size_t length = end;  // without the carriage return of its last line
    if (end != std::string::npos && end > 0 && in[end - 1] == '\r') --length;
    // The 3 is the longest part of an end that can show without completing it, "\r\n\r". With a
    // limit of 100, 103 bytes may still turn out to be a head of exactly 100; 104 without an end
    // cannot.
    if ((end == std::string::npos && in.size() > limits_.maxHeadBytes + 3) ||
        (end != std::string::npos && length > limits_.maxHeadBytes)) {
      const std::size_t firstLine = in.find('\n');
      // 414 when the request line alone breaks the limit or has no end yet, 431 when the header
      // lines after it do.
      const bool lineTooLong = firstLine == std::string::npos || firstLine > limits_.maxHeadBytes;
      return Refuse(lineTooLong ? 414 : 431, FrontEvent::kHeadTooLarge);
    }
    if (end == std::string::npos) return Step::kMore;
    const std::string head = in.substr(0, end);
    in.erase(0, end + skip);
    return ReadHead(head);
  }
  if (phase_ == Phase::kHeadRead) {
    // Checked here and not in ReadHead, because the caller may call LimitBody after kHead. It also
    // comes before the reserve, so a huge declared length allocates nothing. A chunked body has
    // bodyWant_ 0 and is measured chunk by chunk.
    if (bodyWant_ > bodyLimit_) return Refuse(413, FrontEvent::kBodyTooLarge);
    phase_ = Phase::kBody;
    if (!chunked_) req_->body.reserve(bodyWant_);
  }
  return ReadBody(in);
}

// Fills a local request and moves it to req_ only after the last check, so a refused head never
// becomes Current(). The views point into the caller's string; whatever outlives the call is
// copied.
RequestReader::Step RequestReader::ReadHead(std::string_view h) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= h.size()) {
    std::size_t nl = h.find('\n', pos);
    std::string_view line = h.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Blank lines before it were dropped: the first line is the request line.
  std::string_view rl = lines[0];
  std::size_t sp1 = rl.find(' ');
  // Passing npos on lets one test catch both no space and a single one; the request line must have
  // exactly two.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refuse(400, FrontEvent::kBadHead);
  }
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  bool methodOK = !method.empty();
  for (char ch : method) methodOK = methodOK && IsTokenChar(ch);
  if (!methodOK || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return Refuse(400, FrontEvent::kBadHead);
  }
  if (lines.size() - 1 > limits_.maxHeaders) return Refuse(431, FrontEvent::kHeadTooLarge);

  auto req = std::make_unique<Request>();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    bool nameOK = colon != std::string_view::npos && colon > 0;
    // A space is no token character, so both "Name : x" and a continuation line that starts with a
    // space are refused.
    for (std::size_t k = 0; nameOK && k < colon; ++k) nameOK = IsTokenChar(line[k]);
    if (!nameOK) return Refuse(400, FrontEvent::kBadHead);
    req->headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  req->method = std::string(method);
  req->target = std::string(target);
  std::size_t q = target.find('?');
  // Cut at the raw '?' before decoding: "/a%3Fb?c=d" has the path "/a?b" and the query c=d. A '+'
  // is a space only in the query.
  req->path = Unescape(target.substr(0, q), false);
  if (q != std::string_view::npos) req->query = ParseQuery(target.substr(q + 1));

  const std::string connection = req->Header("Connection");
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to stay.
  keepAlive_ = version == "HTTP/1.1" ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
  headRequest_ = req->method == "HEAD";

  // Framing that two readers could take two ways is refused: more than one
  // Host, Content-Length values that differ, more than one Transfer-Encoding,
  // or any on HTTP/1.0, which has none.
  const std::string* te = nullptr;
  // Both pointers lead into req->headers, which must not grow while they are in use. Lengths are
  // compared as text: "5" twice passes, "5" with "05" does not.
  const std::string* cl = nullptr;
  std::size_t hosts = 0;
  for (const auto& [name, value] : req->headers) {
    if (EqualFold(name, "Host")) {
      if (++hosts > 1) return Refuse(400, FrontEvent::kBadHead);
    } else if (EqualFold(name, "Content-Length")) {
      if (cl != nullptr && *cl != value) return Refuse(400, FrontEvent::kBadHead);
      cl = &value;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      if (te != nullptr || version == "HTTP/1.0") return Refuse(400, FrontEvent::kBadHead);
      te = &value;
    }
  }
  chunked_ = false;
  bodyWant_ = 0;
  bodyLimit_ = limits_.maxBodyBytes;
  if (te != nullptr) {
    if (cl != nullptr || !EqualFold(Trim(*te), "chunked")) return Refuse(400, FrontEvent::kBadHead);
    chunked_ = true;
  } else if (cl != nullptr) {
    // Eighteen digits stay below 10^18, which fits 64 bits, so stoull cannot throw.
    bool digits = !cl->empty() && cl->size() <= 18;
    for (char ch : *cl) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) return Refuse(400, FrontEvent::kBadHead);
    bodyWant_ = std::stoull(*cl);
  }
  req_ = std::move(req);
  phase_ = Phase::kHeadRead;
  return Step::kHead;
}

// False for a declared length over the limit: the next Read answers that with 413, and a go-ahead
// would only invite the body.
bool RequestReader::ExpectsContinue() const {
  return HasBody() && bodyWant_ <= bodyLimit_ && EqualFold(req_->Header("Expect"), "100-continue");
}

RequestReader::Step RequestReader::ReadBody(std::string& in) {
  if (chunked_) return Dechunk(in);
  // Never takes more than is still owed, so a request sent right behind this one stays in the
  // buffer. With no body owed it takes nothing and the request is complete at once.
  std::size_t take = std::min(bodyWant_ - req_->body.size(), in.size());
  req_->body.append(in, 0, take);
  in.erase(0, take);
  return req_->body.size() < bodyWant_ ? Step::kMore : Step::kRequest;
}

// Takes a chunk only when all of it has come. Until then its size line stays in the buffer and is
// parsed again on the next call, so no partial chunk needs remembering.
RequestReader::Step RequestReader::Dechunk(std::string& in) {
  for (;;) {
    std::size_t nl = in.find('\n');
    // Judged on the line's length alone, so that the verdict does not depend
    // on how much of it has come.
    if (nl == std::string::npos ? in.size() > kMaxChunkLine : nl > kMaxChunkLine) {
      return Refuse(400, FrontEvent::kBadHead);
    }
    if (nl == std::string::npos) return Step::kMore;
    std::string_view line(in.data(), nl);
    if (phase_ == Phase::kTrailers) {
      // Worked out before the erase, since line points into the buffer. Trailer lines are dropped,
      // not added to the headers; the blank one ends the request.
      const bool last = Trim(line).empty();
      in.erase(0, nl + 1);
      if (last) return Step::kRequest;
      continue;
    }
    line = Trim(line.substr(0, line.find(';')));
    std::size_t size = 0;
    // Eight hex digits fit 32 bits. "1a;x=y" loses its extension and gives 1 * 16 + 10 = 26.
    bool ok = !line.empty() && line.size() <= 8;
    for (char ch : line) {
      int v = HexValue(ch);
      ok = ok && v >= 0;
      size = size * 16 + static_cast<std::size_t>(v < 0 ? 0 : v);
    }
    if (!ok) return Refuse(400, FrontEvent::kBadHead);
    if (size == 0) {
      in.erase(0, nl + 1);
      phase_ = Phase::kTrailers;
      continue;
    }
    // Refuses on the announced size, without waiting for the data.
    if (req_->body.size() + size > bodyLimit_) return Refuse(413, FrontEvent::kBodyTooLarge);
    // The index just past the data. In "5\r\nhello\r\n" nl is 2 and dataEnd 8, where the carriage
    // return stands; after is then 9, the line feed, and 10 bytes are erased.
    std::size_t dataEnd = nl + 1 + size;
    if (in.size() < dataEnd + 1) return Step::kMore;
    std::size_t after = in[dataEnd] == '\r' ? dataEnd + 1 : dataEnd;
    if (after >= in.size()) return Step::kMore;
    if (in[after] != '\n') return Refuse(400, FrontEvent::kBadHead);
    req_->body.append(in, nl + 1, size);
    in.erase(0, after + 1);
  }
}

// Leaves req_ null, so Current() must not be used until the next kHead. What the head said, such
// as KeepAlive(), can still be asked.
std::unique_ptr<Request> RequestReader::Take() {
  phase_ = Phase::kHead;
  return std::move(req_);
}

void RequestReader::Reset() {
  phase_ = Phase::kHead;
  req_.reset();
}

RequestReader::Step RequestReader::Refuse(int status, FrontEvent e) {
  status_ = status;
  event_ = e;
  return Step::kRefused;
}

}  // namespace ferrolane::api

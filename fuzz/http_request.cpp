// Whole HTTP request streams through the front's request reader, in memory.
// The input is as for http_front: the first byte gives the number of split
// points (low three bits), each then two bytes (little endian) into the
// rest, which is the client's stream. The stream is read twice, whole and in
// the pieces the input gives, acting on each step as the front does; both
// readings must agree step for step, and every request read must keep
// within the limits and be framed as its head says.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/request_reader.h"
#include "fuzz/check.h"

namespace api = ferrolane::api;
using Step = api::RequestReader::Step;

namespace {

// Small limits, so that short inputs reach them.
const api::FrontLimits kLimits = [] {
  api::FrontLimits l;
  l.maxHeadBytes = 256;
  l.maxHeaders = 8;
  l.maxBodyBytes = 512;
  return l;
}();

void CheckRequest(const api::Request& r) {
  FUZZ_CHECK(!r.method.empty() && !r.target.empty(), "a request without method or target");
  FUZZ_CHECK(r.headers.size() <= kLimits.maxHeaders, "more header lines than the limit");
  std::size_t head = r.method.size() + r.target.size();
  for (const auto& [k, v] : r.headers) {
    head += k.size() + v.size();
    FUZZ_CHECK(k.find_first_of(": \r\n") == std::string::npos, "a header name with a separator");
    FUZZ_CHECK(v.find('\n') == std::string::npos, "a line break inside a header value");
  }
  FUZZ_CHECK(head <= kLimits.maxHeadBytes, "a head over the limit was read");
  FUZZ_CHECK(r.body.size() <= kLimits.maxBodyBytes, "a body over the limit was read");
  const std::string* cl = api::FindHeader(r.headers, "Content-Length");
  const std::string* te = api::FindHeader(r.headers, "Transfer-Encoding");
  FUZZ_CHECK(!(cl && te), "a request framed both ways");
  std::size_t hosts = 0;
  std::size_t codings = 0;
  for (const auto& [k, v] : r.headers) {
    hosts += api::EqualFold(k, "Host");
    codings += api::EqualFold(k, "Transfer-Encoding");
    if (cl != nullptr && api::EqualFold(k, "Content-Length")) FUZZ_CHECK(v == *cl, "Content-Length values that differ");
  }
  FUZZ_CHECK(hosts <= 1 && codings <= 1, "a second Host or Transfer-Encoding");
  if (cl != nullptr) FUZZ_CHECK(std::stoull(*cl) == r.body.size(), "the body is not as long as Content-Length says");
  if (cl == nullptr && te == nullptr) FUZZ_CHECK(r.body.empty(), "a body without framing");
}

// One line per step the front acts on.
std::vector<std::string> ReadStream(const std::vector<std::string_view>& pieces) {
  api::RequestReader reader(kLimits);
  std::vector<std::string> steps;
  std::string in;
  for (std::string_view piece : pieces) {
    in.append(piece);
    for (;;) {
      const Step step = reader.Read(in);
      if (step == Step::kMore) break;
      if (step == Step::kRefused) {
        const int s = reader.Status();
        FUZZ_CHECK(s == 400 || s == 413 || s == 414 || s == 431, "an unexpected refusal");
        steps.push_back("refused " + std::to_string(s) + " " + api::Describe(reader.Event()));
        return steps;
      }
      if (step == Step::kHead) {
        const api::Request& r = reader.Current();
        steps.push_back("head " + r.method + " " + r.target + (reader.KeepAlive() ? " keep" : "") +
                        (reader.HeadRequest() ? " head" : "") + (reader.HasBody() ? " body" : "") +
                        (reader.ExpectsContinue() ? " continue" : ""));
        FUZZ_CHECK(reader.HeadRequest() == (r.method == "HEAD"), "HEAD misread");
        // The front's screen answers preflights itself; one with a body
        // closes the connection unread.
        if (r.method == "OPTIONS") {
          if (reader.HasBody()) return steps;
          reader.Reset();
        }
        continue;
      }
      const bool keepAlive = reader.KeepAlive();
      auto req = reader.Take();
      CheckRequest(*req);
      std::string line = "request " + req->method + " " + req->target + " " + req->path;
      for (const auto& [k, v] : req->query) line += " ?" + k + "=" + v;
      for (const auto& [k, v] : req->headers) line += " " + k + ":" + v;
      steps.push_back(line + " [" + req->body + "]");
      if (!keepAlive) return steps;  // answered with "Connection: close"
    }
  }
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t splits = data[0] & 7;
  if (size < 1 + 2 * splits) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + 2 * splits), size - 1 - 2 * splits);
  std::vector<std::size_t> cuts{0, stream.size()};
  for (std::size_t i = 0; i < splits; i++) {
    const std::size_t at = data[1 + 2 * i] | (std::size_t{data[2 + 2 * i]} << 8);
    cuts.push_back(stream.empty() ? 0 : at % stream.size());
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> pieces;
  for (std::size_t c = 0; c + 1 < cuts.size(); c++) pieces.push_back(stream.substr(cuts[c], cuts[c + 1] - cuts[c]));

  FUZZ_CHECK(ReadStream({stream}) == ReadStream(pieces), "the stream reads differently when cut");
  return 0;
}

/*
 * Feeds literal byte streams to a request reader and checks which requests come out and which
 * status ends the stream. ReadAll appends pieces to one buffer and calls Read on it until the
 * reader wants more, taking a request when one is complete, so a table case can be run both whole
 * and byte by byte. The second test goes step by step instead: Read stops once at the head, a
 * route lowers the body limit there, and the next Read judges the body against it.
 */
#include "api/request_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrolane::api {
namespace {

using ::testing::ElementsAreArray;

// What a stream reads as, fed `piece` bytes at a time: one line per request
// read ("METHOD target body") or refusal ("refused STATUS").
std::vector<std::string> ReadAll(const FrontLimits& limits, const std::string& stream, std::size_t piece) {
  RequestReader r(limits);
  std::vector<std::string> out;
  std::string in;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    in.append(stream, at, piece);
    // One piece may finish several steps, so Read is repeated until it asks for more. A kHead step
    // matches none of the branches and simply leads to the next Read.
    for (;;) {
      const auto step = r.Read(in);
      if (step == RequestReader::Step::kMore) break;
      if (step == RequestReader::Step::kRefused) {
        // A refusal ends the stream: bytes after it are not read, so it can only be the last line.
        out.push_back("refused " + std::to_string(r.Status()));
        return out;
      }
      if (step == RequestReader::Step::kRequest) {
        auto req = r.Take();
        out.push_back(req->method + " " + req->target + " " + req->body);
      }
    }
  }
  return out;
}

TEST(RequestReader, TheVerdictDoesNotDependOnWhereTheStreamIsCut) {
  FrontLimits limits;
  limits.maxHeadBytes = 64;
  const std::string line = "GET /status HTTP/1.1\r\n";
  // Size counts the head without its blank line. The request line is 22 bytes and the name 3, so
  // headOf(64) pads with 39 letters and headOf(65) with 40.
  auto headOf = [&](std::size_t size) {
    const std::string name = "X: ";
    return line + name + std::string(size - line.size() - name.size(), 'a') + "\r\n\r\n";
  };
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  // An expected line with nothing after the target's space means an empty body.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      // The head is everything before its blank line: 64 bytes are within
      // the limit however they arrive.
      {"head at the limit", headOf(64) + get, {"GET /status ", "GET / "}},
      {"head one byte over", headOf(65), {"refused 431"}},
      {"request line over", "GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", {"refused 414"}},
      {"blank lines before a request", "\r\n\n" + get + "\n" + get, {"GET / ", "GET / "}},
      // The first blank line ends the head, whatever ends the lines.
      {"bare line feeds", "GET / HTTP/1.1\nA: 1\n\nX\r\n\r\n", {"GET / ", "refused 400"}},
      {"mixed line ends", "GET / HTTP/1.1\r\nA: 1\n\r\n" + get, {"GET / ", "GET / "}},
      {"chunks, extensions and trailers",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n2\nde\n0\r\nT: 1\r\n\r\n" + get,
       {"POST /x abcde", "GET / "}},
      {"chunk line over 1 KiB", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(1100, 'e') +
                                    "\r\nabc\r\n0\r\n\r\n",
       {"refused 400"}},
      {"length and body", "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" + get, {"POST /x body", "GET / "}},
      {"body over the limit", "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", {"refused 413"}},
      // Framing two readers could take two ways.
      {"two different lengths", "POST /x HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 3\r\n\r\nbody",
       {"refused 400"}},
      {"the same length twice", "POST /x HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody" + get,
       {"POST /x body", "GET / "}},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", {"refused 400"}},
      {"two hosts, the same", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", {"refused 400"}},
      {"chunks on HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"refused 400"}},
      {"a length on HTTP/1.0", "POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", {"POST /x body"}},
  };
  for (const auto& tc : cases) {
    EXPECT_THAT(ReadAll(limits, tc.stream, tc.stream.size()), ElementsAreArray(tc.want)) << tc.name << ", whole";
    // One byte at a time puts a cut inside every line end, chunk size and body, and the outcome
    // must still match.
    EXPECT_THAT(ReadAll(limits, tc.stream, 1), ElementsAreArray(tc.want)) << tc.name << ", byte by byte";
  }
}

// A route's own limit, set once the head is in, below the front's.
TEST(RequestReader, ARouteMayTakeLessThanTheFront) {
  struct Case {
    const char* name;
    std::string stream;
    bool goAhead;  // the client waiting on 100 Continue gets it
    std::string want;
  } cases[] = {
      {"length at the limit", "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n12345678", true,
       "POST /x 12345678"},
      {"length over", "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n", false, "refused 413"},
      {"chunks adding up to over", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n",
       false, "refused 413"},
  };
  for (const auto& tc : cases) {
    RequestReader r(FrontLimits{});
    std::string in = tc.stream;
    // The body may already be in the buffer, yet the first Read stops at the head. That is the
    // moment for LimitBody.
    ASSERT_EQ(r.Read(in), RequestReader::Step::kHead) << tc.name;
    r.LimitBody(8);
    // No go-ahead when the declared 9 bytes exceed 8; the chunked case sent no Expect header at
    // all.
    EXPECT_EQ(r.ExpectsContinue(), tc.goAhead) << tc.name;
    // Chunks declare no total, so they are added up: 5 fits in 8, 5 + 4 = 9 does not, and the
    // refusal comes without a closing chunk.
    const auto step = r.Read(in);
    const std::string got = step == RequestReader::Step::kRefused ? "refused " + std::to_string(r.Status())
                            : step == RequestReader::Step::kRequest ? "POST /x " + r.Take()->body
                                                                    : "more";
    EXPECT_EQ(got, tc.want) << tc.name;
  }
  // A route asking for more than the front allows gets the front's limit.
  FrontLimits small;
  small.maxBodyBytes = 4;
  RequestReader r(small);
  std::string in = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345";
  ASSERT_EQ(r.Read(in), RequestReader::Step::kHead);
  // The smaller limit holds: 5 declared bytes are over the front's 4, though the route asks for
  // 1048576.
  r.LimitBody(1 << 20);
  EXPECT_EQ(r.Read(in), RequestReader::Step::kRefused);
}

}  // namespace
}  // namespace ferrolane::api

// Whole HTTP requests against the front, over a real loopback connection:
// its event thread, workers and answers (http_request takes the request
// reader alone, in memory, far faster). The first byte gives the number of split points (low three bits), each
// then two bytes (little endian) into the rest, which is the client's stream,
// written in pieces at those points. Every answer the front makes goes through
// the hooks below, which number it; the client reads them back and checks:
// each is a well-formed HTTP/1.1 answer, they come in the order they were
// made and none is lost, nothing follows a "Connection: close" answer, and
// every request a handler saw kept within the front's limits.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/front.h"
#include "fuzz/check.h"

namespace api = ferrolane::api;
using Clock = std::chrono::steady_clock;

namespace {

const api::FrontLimits kLimits = [] {
  api::FrontLimits l;
  l.workers = 2;
  // Far beyond what one input takes: a cut-off would only make the
  // outcome depend on the machine's speed.
  l.requestDeadline = std::chrono::minutes(5);
  l.idleLimit = std::chrono::minutes(5);
  return l;
}();

// How long the client waits for more once every answer made is in. Fuzzing
// keeps it short for speed; a replay can afford to be sure on a busy machine.
#ifdef FL_FUZZ_REPLAY
constexpr int kQuietMs = 100;
#else
constexpr int kQuietMs = 3;
#endif

// What the hooks made, in order: whether the request was a HEAD (an answer
// to one has no body), or, for the front's own refusals, unknown.
struct Made {
  enum Kind { kHandled, kScreened, kRefused } kind;
  bool head;
};

std::mutex madeMu;
std::vector<Made> made;

std::string Number(api::Writer& w, Made m) {
  std::lock_guard lock(madeMu);
  made.push_back(m);
  const std::string seq = std::to_string(made.size());
  w.SetHeader("X-Seq", seq);
  return "seq=" + seq + "\n";
}

std::size_t MadeCount() {
  std::lock_guard lock(madeMu);
  return made.size();
}

void CheckLimits(const api::Request& r) {
  FUZZ_CHECK(r.headers.size() <= kLimits.maxHeaders, "more header lines than the limit");
  std::size_t head = r.method.size() + r.target.size();
  for (const auto& [k, v] : r.headers) head += k.size() + v.size();
  FUZZ_CHECK(head <= kLimits.maxHeadBytes, "a head over the limit reached a handler");
  FUZZ_CHECK(r.body.size() <= kLimits.maxBodyBytes, "a body over the limit reached a handler");
  FUZZ_CHECK(!r.method.empty() && !r.target.empty(), "a request without method or target");
  const std::string* cl = api::FindHeader(r.headers, "Content-Length");
  if (cl != nullptr && api::FindHeader(r.headers, "Transfer-Encoding") == nullptr) {
    FUZZ_CHECK(*cl == std::to_string(r.body.size()) || std::stoull(*cl) == r.body.size(),
               "the body is not as long as Content-Length says");
  }
  FUZZ_CHECK(r.remoteIP == "127.0.0.1", "the peer address was lost");
}

api::Front& TheFront(int& port) {
  static int bound = 0;
  static api::Front& front = *[] {
    // Never destroyed: its serving thread runs until the process ends.
    auto* f = new api::Front(kLimits, api::FrontHooks{
        [](api::Request& r, api::Writer& w) {
          if (r.method != "OPTIONS") return false;
          CheckLimits(r);
          w.status = 204;
          w.body = Number(w, {Made::kScreened, false});
          return true;
        },
        [](api::Writer& w, api::Request& r) {
          CheckLimits(r);
          w.SetContent(Number(w, {Made::kHandled, r.method == "HEAD"}), "text/plain");
        },
        [](api::Writer& w, int status) {
          FUZZ_CHECK(status == 400 || status == 413 || status == 414 || status == 431, "an unexpected refusal");
          w.status = status;
          Number(w, {Made::kRefused, false});
        },
        [](api::FrontEvent, const std::string&) {},
    }, ferrolane::NewRealClock());
    auto p = f->Bind("127.0.0.1", 0);
    FUZZ_CHECK(!p.err, "cannot bind the front");
    bound = p.value;
    std::thread([f] { f->Serve(); }).detach();
    return f;
  }();
  port = bound;
  return front;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "no socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "cannot connect to the front");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Reads the answers in `in` from `off` on; returns false when the last one
// is not whole yet.
struct Reader {
  std::string in;
  std::size_t off = 0;
  std::size_t answers = 0;
  bool closing = false;

  bool Next() {
    const std::size_t end = in.find("\r\n\r\n", off);
    if (end == std::string::npos) return false;
    std::string_view head(in.data() + off, end - off);
    FUZZ_CHECK(!closing, "an answer after one that closed the connection");
    std::size_t eol = head.find("\r\n");
    std::string_view status = head.substr(0, eol);
    FUZZ_CHECK(status.size() >= 13 && status.substr(0, 9) == "HTTP/1.1 " && status[12] == ' ' &&
                   std::all_of(status.begin() + 9, status.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }),
               "a malformed status line");
    if (status.substr(9, 3) == "100") {
      FUZZ_CHECK(eol == std::string_view::npos, "an interim answer with headers");
      off = end + 4;
      return true;
    }
    long length = -1;
    std::string seq;
    int lengths = 0;
    bool last = false;
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      const std::size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "a malformed header line");
      FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, "a line break inside a header");
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "Content-Length") {
        lengths++;
        length = std::stol(std::string(value));
      } else if (name == "X-Seq") {
        seq = value;
      } else if (name == "Connection") {
        FUZZ_CHECK(value == "close", "an unexpected Connection header");
        last = true;
      }
    }
    FUZZ_CHECK(lengths == 1 && length >= 0, "an answer without exactly one Content-Length");
    FUZZ_CHECK(seq == std::to_string(answers + 1), "an answer out of order, or one lost");
    Made m;
    {
      std::lock_guard lock(madeMu);
      m = made.at(answers);
    }
    // Refusals have no body; neither has the answer to a HEAD.
    const std::string body = m.kind == Made::kRefused ? "" : "seq=" + seq + "\n";
    std::size_t at = end + 4;
    FUZZ_CHECK(length == static_cast<long>(body.size()), "a Content-Length other than the body's");
    if (!m.head) {
      if (in.size() < at + body.size()) return false;
      FUZZ_CHECK(in.compare(at, body.size(), body) == 0, "the body is not the one made");
      at += body.size();
    }
    off = at;
    answers++;
    closing = last;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (2 << 20)) return 0;
  int port = 0;
  api::Front& front = TheFront(port);
  std::size_t splits = data[0] & 7;
  if (size < 1 + 2 * splits) return 0;
  const char* stream = reinterpret_cast<const char*>(data + 1 + 2 * splits);
  const std::size_t n = size - 1 - 2 * splits;
  std::vector<std::size_t> cuts{0, n};
  for (std::size_t i = 0; i < splits; i++) {
    std::size_t at = data[1 + 2 * i] | (std::size_t{data[2 + 2 * i]} << 8);
    cuts.push_back(n == 0 ? 0 : at % n);
  }
  std::sort(cuts.begin(), cuts.end());

  {
    std::lock_guard lock(madeMu);
    made.clear();
  }
  int fd = Connect(port);
  // Once the front holds the connection, its close at the end is what says
  // every request on it was dealt with. Without this wait a loaded machine
  // could accept it only after the next input had begun, and number both
  // inputs' answers in one count.
  const auto accepted = Clock::now() + std::chrono::seconds(20);
  while (front.OpenConnections() == 0) {
    FUZZ_CHECK(Clock::now() < accepted, "the front never took the connection");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  Reader r;
  bool closed = false;
  auto pump = [&](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[16 << 10];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      closed = true;
      return false;
    }
    r.in.append(buf, static_cast<std::size_t>(got));
    while (r.Next()) {
    }
    return true;
  };
  for (std::size_t c = 0; c + 1 < cuts.size() && !closed && !r.closing; c++) {
    std::size_t off = cuts[c];
    while (off < cuts[c + 1] && !closed && !r.closing) {
      ssize_t put = send(fd, stream + off, cuts[c + 1] - off, MSG_NOSIGNAL);
      if (put > 0) {
        off += static_cast<std::size_t>(put);
      } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        poll(&p, 1, 100);
        if (p.revents & POLLIN) pump(0);
      } else {
        break;  // the front stopped taking what follows a refusal
      }
    }
    // Give the front a moment to act on the piece alone.
    while (pump(0)) {
    }
    if (c + 2 < cuts.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Until every answer made has arrived and nothing more comes for a
  // moment, or, after a last answer, until the front closes.
  const auto giveUp = Clock::now() + std::chrono::seconds(20);
  while (!closed) {
    if (pump(r.closing || r.answers < MadeCount() ? 50 : kQuietMs)) continue;
    if (closed || (!r.closing && r.answers == MadeCount())) break;
    FUZZ_CHECK(Clock::now() < giveUp, "an answer made was never delivered, or the connection never closed");
  }
  if (closed) {
    FUZZ_CHECK(r.closing, "the connection closed without a last answer");
    FUZZ_CHECK(r.answers == MadeCount(), "an answer made was never delivered");
    FUZZ_CHECK(r.off == r.in.size(), "bytes after the last answer");
  }
  close(fd);
  // The next input starts on a front without a connection.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (front.OpenConnections() != 0) {
    FUZZ_CHECK(Clock::now() < until, "the front kept a closed connection");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}

// Reads HTTP/1.1 requests off a connection's byte stream, one at a time,
// within the front's limits. It owns no socket and no timer: the front feeds
// it what arrived and acts on each step, so any stream can be replayed
// through it in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "api/front.h"
#include "api/http_util.h"

namespace ferrolane::api {

class RequestReader {
 public:
  enum class Step {
    kMore,     // nothing to act on until more bytes come
    kHead,     // a head is in: Current() holds it, without its body
    kRequest,  // its body is in too: Take() it
    kRefused,  // the stream broke the protocol or a limit: Status() and Event() say how
  };

  explicit RequestReader(const FrontLimits& limits) : limits_(limits) {}

  // Moves on with `in`, removing from its front what it has read. After
  // kHead the caller may answer the head itself (Reset() then, before the
  // next request); calling Read again goes on to the body. After kRefused
  // the stream is beyond use.
  Step Read(std::string& in);

  // The request whose head was read last.
  Request& Current() { return *req_; }
  // Hands over the request read whole; the next Read starts a new one.
  std::unique_ptr<Request> Take();
  // Drops whatever request is in progress.
  void Reset();
  // After kHead: the body this request's route takes at most, within the
  // front's limit.
  void LimitBody(std::size_t max) { bodyLimit_ = std::min(max, limits_.maxBodyBytes); }

  // Between requests: nothing of the next one read yet.
  bool Idle() const { return phase_ == Phase::kHead; }
  // What the head said, valid from kHead on.
  bool KeepAlive() const { return keepAlive_; }
  bool HeadRequest() const { return headRequest_; }
  bool HasBody() const { return chunked_ || bodyWant_ > 0; }
  // The client waits for a go-ahead before sending a body it may send.
  bool ExpectsContinue() const;

  int Status() const { return status_; }
  FrontEvent Event() const { return event_; }

 private:
  enum class Phase { kHead, kHeadRead, kBody, kTrailers };

  Step ReadHead(std::string_view head);
  Step ReadBody(std::string& in);
  Step Dechunk(std::string& in);
  Step Refuse(int status, FrontEvent e);

  const FrontLimits limits_;
  Phase phase_ = Phase::kHead;
  std::unique_ptr<Request> req_;
  bool keepAlive_ = true;
  bool headRequest_ = false;
  bool chunked_ = false;
  std::size_t bodyWant_ = 0;
  std::size_t bodyLimit_ = 0;
  int status_ = 0;
  FrontEvent event_ = FrontEvent::kBadHead;
};

}  // namespace ferrolane::api

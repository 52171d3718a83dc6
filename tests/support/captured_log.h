// A logger whose records land in a ring that the test reads back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/logbuf/sink.h"

namespace ferrolane::testing {

struct CapturedLog {
  std::shared_ptr<logbuf::RingBuffer> ring = logbuf::New(200);
  logging::Logger log{{logbuf::NewCore(ring, logging::Level::kDebug)}};

  // "level message key=value ...", oldest first.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : ring->Query(0, "", {}, "")) {
      std::string line = e.Level + " " + e.Message;
      for (const auto& [k, v] : e.Fields) line += " " + k + "=" + v;
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace ferrolane::testing

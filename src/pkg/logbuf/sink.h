// The logger sink that copies every record it accepts into a log ring.
#pragma once

#include <memory>
#include <vector>

#include "pkg/logbuf/ringbuffer.h"
#include "pkg/logging/logger.h"

namespace ferrolane::logbuf {

class bufCore : public logging::Sink {
 public:
  bufCore(std::shared_ptr<RingBuffer> rb, logging::Level level, std::vector<logging::Field> fields = {});

  bool Enabled(logging::Level level) const override;
  // A sink over the same ring and level whose context fields are this one's
  // followed by the given ones; this sink is unchanged.
  std::shared_ptr<bufCore> With(std::vector<logging::Field> fields) const;
  // Stores the record; never fails.
  Error Write(const logging::Record& record, const std::vector<logging::Field>& fields) override;
  Error Sync() override { return {}; }

 private:
  std::shared_ptr<RingBuffer> rb;
  logging::Level level;
  std::vector<logging::Field> fields;
};

// A sink over the ring that accepts records from the given level up.
std::shared_ptr<bufCore> NewCore(std::shared_ptr<RingBuffer> rb, logging::Level level);

}  // namespace ferrolane::logbuf

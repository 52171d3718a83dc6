/*
 * Turns log records into entries of a shared ring. A write flattens the sink's own context fields
 * and then the record's fields into one map of strings, and passes it on with the level name and
 * the shortened source position. The level is tested only in Enabled, so a caller has to ask that
 * first, as the logger does. Derived sinks share the ring but hold their own field list.
 */
#include "pkg/logbuf/sink.h"

namespace ferrolane::logbuf {
namespace {

// The default text of a field value; false when the field carries nothing.
bool ValueText(const logging::Field::Value& value, std::string& out) {
  return std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out = v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out = std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            out += v[i];
          }
          out += ']';
        } else {
          // An empty error gives no text, so AddFields adds no entry for it.
          if (!v) return false;
          out = v.Message();
        }
        return true;
      },
      value);
}

void AddFields(const std::vector<logging::Field>& fields, std::map<std::string, std::string>& into) {
  for (const auto& f : fields) {
    std::string text;
    // Assignment lets a later field replace an earlier one with the same key.
    if (ValueText(f.value, text)) into[f.key] = std::move(text);
  }
}

}  // namespace

bufCore::bufCore(std::shared_ptr<RingBuffer> rb, logging::Level level, std::vector<logging::Field> fields)
    : rb(std::move(rb)), level(level), fields(std::move(fields)) {}

bool bufCore::Enabled(logging::Level l) const { return static_cast<int>(l) >= static_cast<int>(level); }

std::shared_ptr<bufCore> bufCore::With(std::vector<logging::Field> more) const {
  std::vector<logging::Field> all = fields;
  all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return std::make_shared<bufCore>(rb, level, std::move(all));
}

Error bufCore::Write(const logging::Record& record, const std::vector<logging::Field>& recordFields) {
  std::map<std::string, std::string> m;
  AddFields(fields, m);
  // Runs second so that a record's field wins over a context field with the same key.
  AddFields(recordFields, m);
  rb->Write(record.time, logging::LevelName(record.level), logging::ShortCaller(record.file, record.line),
            record.message, std::move(m));
  return {};
}

std::shared_ptr<bufCore> NewCore(std::shared_ptr<RingBuffer> rb, logging::Level level) {
  return std::make_shared<bufCore>(std::move(rb), level);
}

}  // namespace ferrolane::logbuf

/*
 * Formats each record as tab-separated columns (time, capital level, source position, message and,
 * if there are any, the fields as JSON) and writes the result to a file descriptor. Records of
 * every level are accepted. The sink holds just the descriptor number and does not close it, so
 * the descriptor has to stay open while the sink is in use.
 */
#include <unistd.h>

#include "pkg/console/console.h"
#include "pkg/jsonx/jsonx.h"
#include "pkg/logging/local_time.h"
#include "pkg/logging/logger.h"

namespace ferrolane::logging {
namespace {

// Changes ASCII letters only, whatever the locale; a level without a name, such as 9, comes out as
// "LEVEL(9)".
std::string CapitalLevelName(Level level) {
  std::string name = LevelName(level);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::string Quote(const std::string& s) { return jsonx::Marshal(jsonx::json(s)); }

// The fields as a JSON object with a blank after every colon and comma, in
// the order given.
std::string FieldsJSON(const std::vector<Field>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& f : fields) {
    // Skipped before the comma is written, so an empty error in any position leaves no stray
    // separator.
    if (const Error* e = std::get_if<Error>(&f.value); e != nullptr && !*e) continue;
    if (!first) out += ", ";
    first = false;
    out += Quote(f.key);
    out += ": ";
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += Quote(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += std::to_string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
              if (i > 0) out += ", ";
              out += Quote(v[i]);
            }
            out += ']';
          } else {
            out += Quote(v.Message());
          }
        },
        f.value);
  }
  out += '}';
  // first is still true when there were no fields or just empty errors; the empty string then
  // tells Write to leave out the last column and its tab rather than print "{}".
  return first ? std::string() : out;
}

class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(int fd) : fd_(fd) {}

  bool Enabled(Level) const override { return true; }

  Error Write(const Record& rec, const std::vector<Field>& fields) override {
    // 2026-12-15T13:07:34.123+0800, or ...Z when the local offset is zero.
    std::string line = FormatLocalTime(rec.time, 3, false, false);
    line += '\t';
    line += CapitalLevelName(rec.level);
    line += '\t';
    line += ShortCaller(rec.file, rec.line);
    line += '\t';
    line += rec.message;
    std::string obj = FieldsJSON(fields);
    if (!obj.empty()) {
      line += '\t';
      line += obj;
    }
    console::WriteLine(fd_, line);
    return {};
  }

  // Lines go out with write(2) and are never held back, so there is nothing
  // to flush.
  Error Sync() override { return {}; }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Sink> NewConsoleSink() { return NewConsoleSink(STDERR_FILENO); }
std::shared_ptr<Sink> NewConsoleSink(int fd) { return std::make_shared<ConsoleSink>(fd); }

}  // namespace ferrolane::logging

// Environment variables set for the life of an object, then restored.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ferrolane::testing {

// Sets the variable, or unsets it for a null value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    Set(name_, value);
  }
  ~ScopedEnv() { Set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// TZ, with the C library's zone rules reloaded on both ends.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedTZ() { tzset(); }

 private:
  ScopedEnv env_;
};

}  // namespace ferrolane::testing

// Error values in the style the whole daemon uses: an error is either empty
// (no failure) or carries a message and, when it wraps another error, that
// cause. A wrapping message ends with the cause's message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ferrolane {

// Kinds that callers need to tell apart; everything else is kGeneric.
// kTimeout: a network wait ran past its own limit (not the context's);
// kRefused: the peer refused the connection or the credentials.
enum class ErrorKind { kGeneric, kCanceled, kDeadlineExceeded, kNotFound, kTimeout, kRefused };

class Error {
 public:
  Error() = default;  // no error

  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
    return Error(std::make_shared<const Data>(Data{std::move(message), kind, nullptr}));
  }

  // Wrap(prefix, cause): the message is prefix followed by the cause's
  // message, as in "read config file: " + cause. The cause stays attached.
  // Wrapping an empty error gives an empty error.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    if (!cause) return {};
    std::string msg(prefix);
    msg += cause.Message();
    return Error(std::make_shared<const Data>(Data{std::move(msg), ErrorKind::kGeneric, cause.data_}));
  }

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The message; empty for no error.
  const std::string& Message() const {
    static const std::string kEmpty;
    return data_ ? data_->message : kEmpty;
  }
  // The %v form: the message, or "<nil>" for no error.
  std::string String() const { return data_ ? data_->message : "<nil>"; }

  Error Cause() const { return data_ ? Error(data_->cause) : Error(); }

  // True when this error or any error it wraps is of the given kind.
  bool Is(ErrorKind kind) const {
    for (const Data* d = data_.get(); d != nullptr; d = d->cause.get()) {
      if (d->kind == kind && kind != ErrorKind::kGeneric) return true;
    }
    return false;
  }

 private:
  struct Data {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// A value together with the error of the operation that made it, for
// structured bindings: auto [cfg, err] = LoadConfig(path);
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace ferrolane

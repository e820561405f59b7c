// Errors as values: every fallible function returns a Result or an Error, never throws across modules.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace nusk {

struct Error {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;  // ready to print, without a trailing newline
  int httpStatus = 0;   // the status of an answer that refused the request; 0 for any other failure
  std::string hint{};   // what the answer says to do, one line (service/error_hints.h); often empty

  static Error failed(std::string message) { return Error{Kind::Failed, std::move(message)}; }
  static Error cancelled(std::string message) { return Error{Kind::Cancelled, std::move(message)}; }
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> state_;
};

// The result of an operation that yields nothing but may fail.
struct Done {};
using Status = Result<Done>;
inline Status ok() { return Done{}; }

}  // namespace nusk

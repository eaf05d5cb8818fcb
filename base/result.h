#pragma once
// Expected failures as values: Result<T> holds a value or an error text; Status is
// Result<void>. No exceptions for network, disk, peer or input failures.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace base {

struct Error {
  std::string text;
};

// The error text of a success.
inline const std::string& no_error() {
  static const std::string empty;
  return empty;
}

inline Error err(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error text; "" on success.
  const std::string& error() const { return ok() ? no_error() : std::get<1>(v_).text; }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.text)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error text; "" on success.
  const std::string& error() const { return error_ ? *error_ : no_error(); }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

// Start-up and configuration failures: thrown once, caught in main, which prints the text
// and returns the exit code.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& what, int code = 1)
      : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace base

#pragma once
// Expected failures as values: Result<T> holds a value or an error text; Status is
// Result<void>. No exceptions for network, disk, peer or input failures.
//
// Callers that must act on what kind of failure came (a refused token, a cancel, an error code
// for the user) name their own failure type: Result<T, E> holds a value or an E, made with
// unexpected(e); its error() is a default E on success.

#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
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

// A failure of a typed Result<T, E>.
template <typename E>
struct Unexpected {
  E error;
};
template <typename E>
Unexpected<E> unexpected(E e) {
  return Unexpected<E>{std::move(e)};
}

namespace detail {

// What error() gives: the text for Error, the failure itself for any other type.
template <typename E>
using ErrorView = std::conditional_t<std::is_same_v<E, Error>, std::string, E>;

template <typename E>
const ErrorView<E>& error_view(const E& e) {
  if constexpr (std::is_same_v<E, Error>)
    return e.text;
  else
    return e;
}

// error() of a success: "" for Error, a default E otherwise.
template <typename E>
const ErrorView<E>& no_error_view() {
  if constexpr (std::is_same_v<E, Error>) {
    return no_error();
  } else {
    static const E none{};
    return none;
  }
}

}  // namespace detail

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  // Implicit by design: a function returns its value, err(text) or unexpected(e) as it is.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) requires std::same_as<E, Error> : v_(std::in_place_index<1>, std::move(e)) {}
  Result(Unexpected<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  // A value made in place from args, for a function that fills a large value where it will
  // be returned.
  template <typename... A>
  explicit Result(std::in_place_t, A&&... args)
      : v_(std::in_place_index<0>, std::forward<A>(args)...) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error text ("" on success), or for a typed failure the failure (a default E).
  const detail::ErrorView<E>& error() const {
    return ok() ? detail::no_error_view<E>() : detail::error_view(std::get<1>(v_));
  }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  // Implicit by design, as above.
  Result(Error e) requires std::same_as<E, Error> : error_(std::move(e)) {}
  Result(Unexpected<E> e) : error_(std::move(e.error)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error text ("" on success), or for a typed failure the failure (a default E).
  const detail::ErrorView<E>& error() const {
    return error_ ? detail::error_view(*error_) : detail::no_error_view<E>();
  }

 private:
  std::optional<E> error_;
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

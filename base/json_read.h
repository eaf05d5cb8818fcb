#pragma once
// Typed reads of fields of JSON records that come from peers (game records, site objects):
// a missing key, a value of another type or a record that is not an object reads as "none"
// instead of throwing. Numbers never include booleans. Pure functions; safe from any thread.

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The value at key, or null when obj is not an object or has no such key.
template <typename J>
const J* field(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A null value that lives as long as the program, for readers that hand out references.
template <typename J>
const J& null_value() {
  static const J n = nullptr;
  return n;
}

// The value at key, or a null value when obj is not an object or has no such key: for readers
// to which a missing key and a null one mean the same.
template <typename J>
const J& field_or_null(const J& obj, std::string_view key) {
  const J* v = field(obj, key);
  return v ? *v : null_value<J>();
}

// A number (integer or fraction, not a boolean) as a double.
template <typename J>
std::optional<double> number(const J& v) {
  if (!v.is_number()) return std::nullopt;
  return v.template get<double>();
}
template <typename J>
std::optional<double> number(const J& obj, std::string_view key) {
  const J* v = field(obj, key);
  return v ? number(*v) : std::nullopt;
}

// A number (not a boolean) as a whole number; a finite fraction is cut towards zero.
template <typename J>
std::optional<int64_t> whole(const J& v) {
  if (v.is_number_integer()) return v.template get<int64_t>();
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}
template <typename J>
std::optional<int64_t> whole(const J& obj, std::string_view key) {
  const J* v = field(obj, key);
  return v ? whole(*v) : std::nullopt;
}

// A text value, or fallback when the value is not a text.
template <typename J>
std::string as_text(const J& v, std::string_view fallback = "") {
  if (v.is_string()) return v.template get<std::string>();
  return std::string(fallback);
}
// The text at key, or "" when it is absent or not a text.
template <typename J>
std::string text(const J& obj, std::string_view key) {
  const J* v = field(obj, key);
  return v ? as_text(*v) : std::string();
}

// The value at key copied, or null when absent.
template <typename J>
J value_or_null(const J& obj, std::string_view key) {
  const J* v = field(obj, key);
  return v ? *v : J(nullptr);
}

}  // namespace base

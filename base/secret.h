#pragma once
// Keys that a request must present (the server's control key, the access key of --serve) and
// the one comparison they get: in a time that depends on the two lengths only, never on how
// many leading bytes match. A Secret has no == and no way back to its text, so every check of
// a key goes through matches().

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// True when the two texts are the same bytes; the time taken depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

class Secret {
 public:
  Secret() = default;
  // Implicit, so that settings and options take the text as they read it.
  Secret(std::string value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Secret(const char* value) : value_(value) {}             // NOLINT(google-explicit-constructor)

  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  // True when `given` is exactly the key (case-sensitive), through same_secret.
  bool matches(std::string_view given) const { return same_secret(given, value_); }

 private:
  std::string value_;
};

}  // namespace base

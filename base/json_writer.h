#pragma once
// A streaming writer of compact JSON into a byte buffer, for hot paths that would otherwise build
// a JSON tree only to dump it once. Its bytes are those of nlohmann's dump() with no indent,
// non-ASCII kept and error_handler_t::replace: no blanks, the short escapes (\b \t \n \f \r \"
// \\), other control characters as \u00xx, every invalid UTF-8 sequence replaced by U+FFFD
// exactly as that handler does it, doubles in nlohmann's own shortest form ("1.0", "0.001",
// "1e-05", "1e+16") and NaN or infinity as null.
//
// The writer does not check the structure: the caller pairs begin/end calls and writes a key
// before each value inside an object. One writer belongs to one thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

class JsonWriter {
 public:
  // Appends to out, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next value inside an object.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  void number(double v);
  void string(std::string_view s);
  // A whole JSON value, written as its dump() would be.
  void value(const nlohmann::ordered_json& v);
  void value(const nlohmann::json& v);

  std::string& out() { return out_; }

 private:
  void sep_() {
    if (comma_) out_.push_back(',');
  }
  template <typename J>
  void tree_(const J& v);

  std::string& out_;
  // A value was written at this level: the next key or value takes a comma first.
  bool comma_ = false;
};

// The text of s as a JSON string (quotes included), appended to out.
void append_json_string(std::string& out, std::string_view s);
// The text of a double as dump() writes it, appended to out.
void append_json_double(std::string& out, double v);

}  // namespace base

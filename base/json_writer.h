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

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

class JsonWriter {
 public:
  // Appends to out, which must outlive the writer. While the writer works, out may hold spare
  // bytes past the text; finish() (or the destructor) cuts them off. expected: the size of text
  // to reserve room for at once (reserved, not filled: the spare bytes are set a piece at a
  // time, just ahead of the text).
  explicit JsonWriter(std::string& out, size_t expected = 0) : out_(out), len_(out.size()) {
    if (expected) out_.reserve(len_ + expected);
  }
  ~JsonWriter() { finish(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Leaves out holding exactly the text written so far. Writing may go on afterwards.
  void finish() { out_.resize(len_); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next value inside an object.
  void key(std::string_view k);
  // A key that needs no escaping (ASCII letters, digits and '_' only), such as a key name
  // written in the code; cheaper than key().
  template <size_t N>
  void plain_key(const char (&k)[N]) {
    static_assert(N > 1, "a key name");
    char* p = room_(N + 3);
    if (comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, k, N - 1);
    p += N - 1;
    *p++ = '"';
    *p++ = ':';
    end_(p);
    comma_ = false;
  }

  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  void number(double v);
  void string(std::string_view s);
  // A whole JSON value, written as its dump() would be.
  void value(const nlohmann::ordered_json& v);
  void value(const nlohmann::json& v);

 private:
  // Room for at most n more bytes at the end of the text; end_(p) then marks p as the new end.
  char* room_(size_t n) {
    if (out_.size() - len_ < n) grow_(n);
    return out_.data() + len_;
  }
  void end_(const char* p) { len_ = static_cast<size_t>(p - out_.data()); }
  void grow_(size_t n);
  void put_(char c) { *room_(1) = c, ++len_; }
  void put_(const char* s, size_t n);
  void sep_() {
    if (comma_) put_(',');
  }
  void quoted_(std::string_view s);
  template <typename J>
  void tree_(const J& v);

  std::string& out_;
  size_t len_;  // bytes of text in out_
  // A value was written at this level: the next key or value takes a comma first.
  bool comma_ = false;
};

}  // namespace base

#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace base {

namespace {

// The byte classes of well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF):
// how many continuation bytes a lead byte takes, and the range its first continuation byte
// must fall in. A lead byte with no entry (0x80..0xC1, 0xF5..0xFF) is invalid by itself.
struct Lead {
  int more;        // continuation bytes after the lead; -1 for a byte that cannot lead
  uint8_t lo, hi;  // allowed range of the first continuation byte
};

constexpr Lead lead_of(uint8_t b) {
  if (b < 0x80) return {0, 0, 0};
  if (b < 0xC2) return {-1, 0, 0};
  if (b < 0xE0) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b < 0xF0) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b < 0xF4) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

// ASCII bytes written as they are: everything from the blank up but the quote and the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr char HEX[] = "0123456789abcdef";
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

}  // namespace

void JsonWriter::grow_(size_t n) {
  // The capacity doubles without being written; only the next piece past the text is set
  // (a string cannot grow its size without setting the bytes), and it is written at once.
  constexpr size_t PIECE = 4096;
  const size_t want = len_ + std::max(n, PIECE);
  if (out_.capacity() < want) out_.reserve(std::max(out_.capacity() * 2, want));
  out_.resize(want);
}

void JsonWriter::put_(const char* s, size_t n) {
  char* p = room_(n);
  std::memcpy(p, s, n);
  len_ += n;
}

void JsonWriter::quoted_(std::string_view s) {
  // At most six bytes out per byte in (a control character as \u00xx), and the quotes.
  char* p = room_(2 + 6 * s.size());
  *p++ = '"';
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Runs of bytes that stand for themselves go out in one piece.
    size_t run = i;
    while (run < n && PLAIN[in[run]]) ++run;
    if (run > i) {
      std::memcpy(p, in + i, run - i);
      p += run - i;
      i = run;
      if (i == n) break;
    }
    const unsigned char b = in[i];
    if (b < 0x80) {
      *p++ = '\\';
      switch (b) {
        case '\b':
          *p++ = 'b';
          break;
        case '\t':
          *p++ = 't';
          break;
        case '\n':
          *p++ = 'n';
          break;
        case '\f':
          *p++ = 'f';
          break;
        case '\r':
          *p++ = 'r';
          break;
        case '"':
          *p++ = '"';
          break;
        case '\\':
          *p++ = '\\';
          break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = HEX[b >> 4];
          *p++ = HEX[b & 0xF];
      }
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.more < 0) {
      // A byte that starts nothing: replaced and consumed.
      std::memcpy(p, REPLACEMENT, 3);
      p += 3;
      ++i;
      continue;
    }
    // Check the continuation bytes; the first one that does not fit ends the sequence, which
    // is replaced as a whole, and is read again as the start of what follows.
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < lead.more; ++k, ++j) {
      if (j == n) {
        ok = false;
        break;
      }
      const unsigned char c = in[j];
      const uint8_t lo = k == 0 ? lead.lo : 0x80;
      const uint8_t hi = k == 0 ? lead.hi : 0xBF;
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      std::memcpy(p, in + i, j - i);
      p += j - i;
    } else {
      std::memcpy(p, REPLACEMENT, 3);
      p += 3;
    }
    i = j;
  }
  *p++ = '"';
  end_(p);
}

void JsonWriter::begin_object() {
  sep_();
  put_('{');
  comma_ = false;
}

void JsonWriter::end_object() {
  put_('}');
  comma_ = true;
}

void JsonWriter::begin_array() {
  sep_();
  put_('[');
  comma_ = false;
}

void JsonWriter::end_array() {
  put_(']');
  comma_ = true;
}

void JsonWriter::key(std::string_view k) {
  sep_();
  quoted_(k);
  put_(':');
  comma_ = false;
}

void JsonWriter::null() {
  sep_();
  put_("null", 4);
  comma_ = true;
}

void JsonWriter::boolean(bool b) {
  sep_();
  if (b) {
    put_("true", 4);
  } else {
    put_("false", 5);
  }
  comma_ = true;
}

void JsonWriter::integer(int64_t v) {
  sep_();
  char* p = room_(24);
  end_(std::to_chars(p, p + 24, v).ptr);
  comma_ = true;
}

void JsonWriter::unsigned_integer(uint64_t v) {
  sep_();
  char* p = room_(24);
  end_(std::to_chars(p, p + 24, v).ptr);
  comma_ = true;
}

void JsonWriter::number(double v) {
  sep_();
  if (!std::isfinite(v)) {
    put_("null", 4);
  } else {
    // nlohmann's own digit generation (Grisu2): its digits are not always the shortest ones
    // (8676.78071 comes out as 8676.780710000001), so a generic shortest formatter would not
    // give the same bytes.
    char* p = room_(64);
    end_(nlohmann::detail::to_chars(p, p + 64, v));
  }
  comma_ = true;
}

void JsonWriter::string(std::string_view s) {
  sep_();
  quoted_(s);
  comma_ = true;
}

template <typename J>
void JsonWriter::tree_(const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      null();
      return;
    case value_t::boolean:
      boolean(v.template get<bool>());
      return;
    case value_t::number_integer:
      integer(v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      unsigned_integer(v.template get<uint64_t>());
      return;
    case value_t::number_float:
      number(v.template get<double>());
      return;
    case value_t::string:
      string(v.template get_ref<const typename J::string_t&>());
      return;
    case value_t::array:
      begin_array();
      for (const auto& item : v) tree_(item);
      end_array();
      return;
    case value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        tree_(it.value());
      }
      end_object();
      return;
    default:
      // Binary and discarded values never come from JSON text; dump() knows their form.
      sep_();
      const std::string text = v.dump(-1, ' ', false, J::error_handler_t::replace);
      put_(text.data(), text.size());
      comma_ = true;
      return;
  }
}

void JsonWriter::value(const nlohmann::ordered_json& v) { tree_(v); }
void JsonWriter::value(const nlohmann::json& v) { tree_(v); }

}  // namespace base

#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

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
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default:
      break;
  }
  if (c <= 0x1F) {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, 6);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Runs of bytes that stand for themselves go out in one piece.
    size_t run = i;
    while (run < n && kPlain[p[run]]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      append_escaped_ascii(out, b);
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.more < 0) {
      // A byte that starts nothing: replaced and consumed.
      out.append(kReplacement, 3);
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
      const unsigned char c = p[j];
      const uint8_t lo = k == 0 ? lead.lo : 0x80;
      const uint8_t hi = k == 0 ? lead.hi : 0xBF;
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.data() + i, j - i);
    } else {
      out.append(kReplacement, 3);
    }
    i = j;
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // nlohmann's own digit generation (Grisu2): its digits are not always the shortest ones
  // (8676.78071 comes out as 8676.780710000001), so a generic shortest formatter would not give
  // the same bytes.
  std::array<char, 64> buf;
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<size_t>(end - buf.data()));
}

void JsonWriter::begin_object() {
  sep_();
  out_.push_back('{');
  comma_ = false;
}

void JsonWriter::end_object() {
  out_.push_back('}');
  comma_ = true;
}

void JsonWriter::begin_array() {
  sep_();
  out_.push_back('[');
  comma_ = false;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  comma_ = true;
}

void JsonWriter::key(std::string_view k) {
  sep_();
  append_json_string(out_, k);
  out_.push_back(':');
  comma_ = false;
}

void JsonWriter::null() {
  sep_();
  out_.append("null");
  comma_ = true;
}

void JsonWriter::boolean(bool b) {
  sep_();
  out_.append(b ? "true" : "false");
  comma_ = true;
}

void JsonWriter::integer(int64_t v) {
  sep_();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  comma_ = true;
}

void JsonWriter::unsigned_integer(uint64_t v) {
  sep_();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  comma_ = true;
}

void JsonWriter::number(double v) {
  sep_();
  append_json_double(out_, v);
  comma_ = true;
}

void JsonWriter::string(std::string_view s) {
  sep_();
  append_json_string(out_, s);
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
      out_.append(v.dump(-1, ' ', false, J::error_handler_t::replace));
      comma_ = true;
      return;
  }
}

void JsonWriter::value(const nlohmann::ordered_json& v) { tree_(v); }
void JsonWriter::value(const nlohmann::json& v) { tree_(v); }

}  // namespace base

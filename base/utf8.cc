/*
 * Converts between UTF-8, UTF-16LE and UTF-32, and checks, repairs, measures, cuts and lower-cases
 * UTF-8. The conversions decode through ICU's macros and do not fail on bad input: each ill-formed
 * part becomes U+FFFD, which is EF BF BD in UTF-8. Measuring and cutting decode nothing and look
 * only at the top two bits of each byte, so their counts match the decoded ones for well-formed
 * text.
 */
#include "base/utf8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace base {

namespace {

// Calls f(c, start, end) for each code point of bytes[start, end); an ill-formed sequence
// (one maximal subpart, as U8_NEXT consumes it) comes as c < 0.
template <typename F>
void each_code_point(std::string_view bytes, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the sequence, so [start, i) is its bytes. For 61 C3 28 the calls cover [0,1),
    // [1,2) with c < 0, and [2,3).
    U8_NEXT(s, i, n, c);
    f(c, start, i);
  }
}

}  // namespace

std::string utf8_replace_invalid(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  each_code_point(bytes, [&](UChar32 c, int32_t start, int32_t end) {
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(start, end - start));
  });
  return out;
}

bool utf8_valid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  // Bytes of the form 10xxxxxx continue a code point; counting the others counts code points, so
  // C3 A9 adds one.
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++count;
  return count;
}

std::string utf8_cut(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Tested before counting, so the cut falls where code point n + 1 starts and the nth keeps
      // its continuation bytes: "aéb" with n = 2 stops at byte 3, giving "aé".
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    UChar32 c;
    // Joins a surrogate pair into one code point (D83D DE00 gives U+1F600); an unpaired surrogate
    // comes back as itself and is replaced below, as UTF-8 cannot carry it.
    U16_NEXT(units.data(), i, units.size(), c);
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    char buf[4];
    int32_t len = 0;
    UBool bad = false;
    (void)bad;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, bad);
    out.append(buf, len);
  }
  // The halved size left an odd last byte out of units; it counts as one bad character.
  if (bytes.size() % 2) out += "\xEF\xBF\xBD";
  return out;
}

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  each_code_point(text, [&](UChar32 c, int32_t, int32_t) {
    char16_t u[2];
    int32_t len = 0;
    UBool bad = false;
    (void)bad;
    // Writes one unit up to U+FFFF and two above it, hence the length loop, which puts the low
    // byte first.
    U16_APPEND(u, len, 2, c < 0 ? 0xFFFD : c, bad);
    for (int32_t k = 0; k < len; ++k) {
      out += static_cast<char>(u[k] & 0xFF);
      out += static_cast<char>(u[k] >> 8);
    }
  });
  return out;
}

std::u32string utf8_to_utf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  each_code_point(text, [&](UChar32 c, int32_t, int32_t) {
    out.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
  });
  return out;
}

std::string utf8_lower(std::string_view text) {
  const std::string valid = utf8_replace_invalid(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  std::string out;
  // The root locale keeps the result the same whatever the system's language, where Turkish rules
  // would lower "I" differently.
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace base

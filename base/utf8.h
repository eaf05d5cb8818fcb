#pragma once
// UTF-8 helpers. Game and site text arrives as raw bytes; it is decoded with every invalid
// sequence replaced by U+FFFD (one per maximal invalid subpart, as Python's "replace").

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Returns bytes as valid UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// True when bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool utf8_valid(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first n code points of valid UTF-8 text (the whole text when it is shorter).
std::string utf8_cut(std::string_view text, std::size_t n);

// UTF-16LE bytes <-> UTF-8. Invalid input is replaced by U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf8_to_utf16le(std::string_view text);

// The code points of UTF-8 text; invalid input is replaced by U+FFFD first.
std::u32string utf8_to_utf32(std::string_view text);

// The text in lower case by Unicode's full mappings without a language's special rules
// ("ÄB" -> "äb"); invalid input is replaced by U+FFFD first.
std::string utf8_lower(std::string_view text);

}  // namespace base

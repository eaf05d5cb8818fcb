#pragma once
// Standard Base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /") with "=" padding, the one codec of
// the programs: the livery program's protected token and the track maps' compressed tables
// use it. Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The Base64 text of bytes, padded to a multiple of 4 characters.
std::string base64_encode(std::string_view bytes);

// The bytes of a Base64 text. Characters outside the alphabet (line breaks, blanks) are
// skipped; none for wrong padding: a last group of one character, a group of two or three
// without its "=", or data after a "=".
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base

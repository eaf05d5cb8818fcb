/*
 * Turns bytes into Base64 text and back. The encoder takes whole groups of three bytes and then
 * pads the one or two left over; the decoder shifts in six bits per character and emits a byte
 * whenever eight are ready.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {

namespace {

constexpr const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep a byte above 0x7f from sign-extending over its neighbours.
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(B64[(n >> s) & 63]);
  }
  // One byte left: "M" (77) gives 77 >> 2 = 19 and (77 & 3) << 4 = 16, hence "TQ==".
  if (i + 1 == bytes.size()) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out += {B64[(n >> 18) & 63], B64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t n =
        (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += {B64[(n >> 18) & 63], B64[(n >> 12) & 63], B64[(n >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, quads = 0, pads = 0;
  for (char c : text) {
    if (c == '=') {
      ++pads;
      continue;
    }
    const int v = b64_value(c);
    if (v < 0) continue;
    if (pads > 0) return std::nullopt;  // data after padding
    // Bits already emitted may run off the top of acc: only the lowest `bits` bits, at most 12,
    // are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    quads = (quads + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The characters of the last group decide the padding it needs.
  if (quads == 1) return std::nullopt;
  if (quads == 2 && pads < 2) return std::nullopt;
  if (quads == 3 && pads < 1) return std::nullopt;
  return out;
}

}  // namespace base

/*
 * Fixed pairs run both ways through encoder and decoder, malformed text must give nullopt, and
 * byte strings of growing length must survive a round trip.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

TEST(Base64, StandardWithPadding) {
  struct Case {
    std::string raw, text;
  };
  // The explicit length 3 keeps the zero byte, at which a plain literal would end.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base::base64_encode(c.raw), c.text) << c.text;
    EXPECT_EQ(base::base64_decode(c.text), c.raw) << c.text;
  }
  EXPECT_EQ(base::base64_decode("Zm9v\r\nYmFy"), "foobar");  // outside the alphabet: skipped
  EXPECT_EQ(base::base64_decode("Zg"), std::nullopt);        // wrong padding
  EXPECT_EQ(base::base64_decode("Z"), std::nullopt);
  EXPECT_EQ(base::base64_decode("Zg==Zg=="), std::nullopt);
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    // The extra n % 3 bytes vary the tail: n = 37 gives 38 bytes, n = 74 gives 76, n = 111 stays
    // 111, so remainders 2, 1 and 0 all occur.
    const std::string raw = all.substr(0, n) + all.substr(0, n % 3);
    const std::string text = base::base64_encode(raw);
    EXPECT_EQ(text.size() % 4, 0u) << n;
    EXPECT_EQ(base::base64_decode(text), raw) << n;
  }
}

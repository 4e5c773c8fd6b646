/*
 * Checks the URL-safe base64 encoder against known vectors, with and without padding.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(Base64Url, SixteenByteVectors) {
  std::array<std::uint8_t, 16> zeros{};
  // 16 bytes are 128 bits, which is 21 full six-bit digits plus 2 bits, so 22 digits; zero bits
  // map to 'A'.
  EXPECT_EQ(base::base64url_unpadded(zeros), std::string(22, 'A'));
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // Each full digit of ones is 63, so '_'; the last digit holds 11 followed by four zero bits,
  // which is 48, so 'w'. Five three-byte groups and one byte left give two "=".
  EXPECT_EQ(base::base64url_unpadded(ones), std::string(21, '_') + "w");
  EXPECT_EQ(base::base64url_padded(ones), std::string(21, '_') + "w==");
}

TEST(Base64Url, StandardVectorsWithAndWithoutPadding) {
  struct Case {
    std::string input, unpadded, padded;
  };
  // Padding rounds up to a multiple of four: one leftover byte adds "==", two add "=".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The URL-safe digits 62 and 63 where the standard alphabet has "+" and "/".
      {"\xfb\xff\xbf", "-_-_", "-_-_"},
      {R"({"username":"u","password":"p?>"})", "eyX2m3TrvzAiJTQ7QdErIUCrMIRyl98pGWT9VcB_CbR5",
       "eyX2m3TrvzAiJTQ7QdErIUCrMIRyl98pGWT9VcB_CbR5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64url_unpadded(c.input), c.unpadded) << c.input;
    EXPECT_EQ(base::base64url_padded(c.input), c.padded) << c.input;
  }
}

}  // namespace

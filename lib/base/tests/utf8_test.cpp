/*
 * Tests base::to_valid_utf8 and base::is_valid_utf8 against fixed byte strings and a shared table
 * of well-formedness cases.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/utf8_cases.h"

namespace {

TEST(Utf8, BadBytesBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string text;
    bool valid;
  };
  // Each ill-formed byte becomes its own replacement: the two-byte overlong gives two, the
  // three-byte surrogate gives three.
  const Case cases[] = {
      {"", "", true},
      {"host-1", "host-1", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xC3", "\xEF\xBF\xBD", false},                                  // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_valid_utf8(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
}

TEST(Utf8, EdgeCasesOfWellFormedness) {
  for (const auto& c : test_support::kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid);
    // Valid input passes through unchanged, and any invalid input is changed.
    EXPECT_EQ(base::to_valid_utf8(c.bytes) == c.bytes, c.valid);
  }
}

}  // namespace

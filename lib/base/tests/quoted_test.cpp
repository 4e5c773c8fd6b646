#include "base/quoted.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/debug.h"

namespace {

// `name` appears in the failure message, so a failing case can be told from the others in the
// table.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(Quoted, EscapesAndCharactersThatStay) {
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "no such job", R"("no such job")"},
      {"backslash and quotes", R"(a\b "c" 'd')", R"("a\\b \"c\" 'd'")"},
      {"named escapes", std::string("t\tr\rn\nz\0.", 9), R"("t\tr\rn\nz\0.")"},
      {"other C0 controls", "\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"delete and C1", "\x7f\xc2\x85", R"("\u{7f}\u{85}")"},
      {"space stays, no-break space escaped",
       "a b\xc2\xa0"
       "c",
       R"("a b\u{a0}c")"},
      {"other Zs", "\xe2\x80\x83|\xe3\x80\x80", R"("\u{2003}|\u{3000}")"},
      {"combining acute after a letter", "e\xcc\x81", R"("e\u{301}")"},
      {"combining mark first", "\xcc\x81x", R"("\u{301}x")"},
      {"zero-width space (Cf)",
       "a\xe2\x80\x8b"
       "b",
       R"("a\u{200b}b")"},
      {"soft hyphen (Cf)", "\xc2\xad", R"("\u{ad}")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
      {"private use", "\xee\x80\x80", R"("\u{e000}")"},
      {"unassigned", "\xcd\xb8", R"("\u{378}")"},
      {"variation selector extends", "\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},
      {"emoji unchanged", "\xf0\x9f\x98\x80 \xf0\x9f\x90\xb3",
       "\"\xf0\x9f\x98\x80 \xf0\x9f\x90\xb3\""},
      {"letters of other scripts", "\xc3\xa9t\xc3\xa9 \xd0\x96 \xe4\xb8\xad",
       "\"\xc3\xa9t\xc3\xa9 \xd0\x96 \xe4\xb8\xad\""},
      {"replacement character prints", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"supplementary unassigned", "\xf3\xa0\x87\xb0", R"("\u{e01f0}")"},
      {"plane 16 private use", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::quoted(c.input), c.expected) << c.name;
  }
}

// Each bad byte is escaped alone; the last case shows that a truncated lead byte does not swallow
// the valid sequence after it.
TEST(Quoted, InvalidUtf8BytesAreEscapedOneByOne) {
  const std::vector<Case> cases = {
      {"stray continuation",
       "a\x80"
       "b",
       R"("a\x80b")"},
      {"truncated at the end", "x\xe2\x82", R"("x\xE2\x82")"},
      {"truncated before ASCII",
       "\xe2\x82"
       "A",
       R"("\xE2\x82A")"},
      {"overlong slash", "\xc0\xaf", R"("\xC0\xAF")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xE0\x80\xAF")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xED\xA0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},
      {"invalid lead byte", "\xff", R"("\xFF")"},
      {"valid after invalid", "\xe2\xc3\xa9", "\"\\xE2\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::quoted(c.input), c.expected) << c.name;
  }
}

TEST(Quoted, AppendsToExistingText) {
  // Only the appended part is quoted and escaped; the existing prefix stays as it was.
  std::string out = "Err(";
  base::append_quoted(out, "say \"hi\"\n");
  out += ")";
  EXPECT_EQ(out, R"(Err("say \"hi\"\n"))");
}

TEST(Quoted, TextsInDebugFormsUseIt) {
  const std::vector<std::string> list = {"a\"b", "e\xcc\x81"};
  // In the pretty form each quoted element gets its own line and a trailing comma.
  EXPECT_EQ(fmt::format("{:?}", base::dbg(list)), R"(["a\"b", "e\u{301}"])");
  EXPECT_EQ(fmt::format("{:#?}", base::dbg(list)), "[\n    \"a\\\"b\",\n    \"e\\u{301}\",\n]");
  const std::optional<std::string> text = "line\nbreak";
  EXPECT_EQ(fmt::format("{:?}", base::dbg(text)), R"(Some("line\nbreak"))");
}

// Doubles print with the fewest digits that round-trip, and with `.0` when integral. Exponent form
// begins at 1e16 and at 1e-5, while 1e15 and 0.0001 stay positional; the sign of negative zero is
// kept.
TEST(DebugDouble, RoundTripDigitsAndExponentForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.0, "2.0"},         {1.5, "1.5"},         {-0.0, "-0.0"},
      {0.1, "0.1"},         {0.0001, "0.0001"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e300, "1.5e300"}, {1e-5, "1e-5"},
      {1.25e-7, "1.25e-7"}, {-3e-10, "-3e-10"},   {123.456, "123.456"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(base::debug_text(value), expected) << expected;
  }
}

}  // namespace

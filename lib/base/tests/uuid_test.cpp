/*
 * Tests base::Uuid: parsing the simple, hyphenated, braced and urn:uuid: forms, the canonical
 * lowercase hyphenated text, the nil value, the exact error texts of a failed parse, random
 * version-4 values, and their unpadded base64url text. Parsed bytes are checked against the text
 * order of the hex digits.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/debug.h"

namespace {

constexpr const char* kCanonical = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Case is free only in the hex digits; the braced form even mixes cases within one value.
TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  const std::vector<std::string> forms = {
      "0a1b2c3d4e5f60718293a4b5c6d7e8f9",       "0A1B2C3D4E5F60718293A4B5C6D7E8F9",
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",   "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
      "{0a1b2c3d-4e5f-6071-8293-a4B5C6D7E8F9}", "urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
  };
  for (const auto& text : forms) {
    auto r = base::Uuid::parse(text);
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(r->to_string(), kCanonical) << text;
    // Bytes follow the text: the first two digits give byte 0, and the last two give byte 15.
    EXPECT_EQ(r->bytes()[0], 0x0a);
    EXPECT_EQ(r->bytes()[15], 0xf9);
  }
}

TEST(Uuid, TextAndDebugForms) {
  const auto u = base::Uuid::parse(kCanonical).value();
  EXPECT_EQ(fmt::format("{}", u), kCanonical);
  // The debug form is the same canonical text, with no wrapper.
  EXPECT_EQ(fmt::format("{:?}", u), kCanonical);
  EXPECT_EQ(base::Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(base::Uuid::nil().is_nil());
  EXPECT_FALSE(u.is_nil());
  EXPECT_EQ(base::Uuid::parse("00000000000000000000000000000000").value(), base::Uuid::nil());
}

// Positions count characters from 1 over the whole text, prefix and brace included;
// groups count from 0. Characters are checked first, then the simple form's length,
// then the group count, then the group lengths.
TEST(Uuid, ParseErrorTexts) {
  const std::string bad_char =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found ";
  struct Case {
    std::string input;
    std::string expected;
  };
  // Traced examples: the trailing space follows 36 characters, so it sits at 37; the urn prefix
  // adds 9, so the last digit is at 45. A lowercase prefix is required, and a lone `{` is itself
  // the bad character. Non-ASCII shows whole, and a stray byte shows as a replacement character.
  // "12345" has only valid characters, so its length fails instead. In "----", five empty groups
  // report group 0 first. In the group-3 case, group 4 also has 13 characters, but groups are
  // checked in order.
  const std::vector<Case> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"12345", "invalid length: expected length 32 for simple format, found 5"},
      {"0a1b2c3d4e5f60718293a4b5c6d7e8f9a",
       "invalid length: expected length 32 for simple format, found 33"},
      {"0a1b2c3g4e5f60718293a4b5c6d7e8f9", bad_char + "`g` at 8"},
      {" 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", bad_char + "`" + " ` at 1"},
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 ", bad_char + "` ` at 37"},
      {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fZ}", bad_char + "`Z` at 37"},
      {"urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fx", bad_char + "`x` at 45"},
      {"URN:UUID:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", bad_char + "`U` at 1"},
      {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", bad_char + "`{` at 1"},
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f\xc3\xa9", bad_char + "`\xc3\xa9` at 36"},
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f\xff", bad_char + "`\xef\xbf\xbd` at 36"},
      {"0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9", "invalid group count: expected 5, found 4"},
      {"0a1b-2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "invalid group count: expected 5, found 6"},
      {"{0a1b2c3d4e5f60718293a4b5c6d7e8f9}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:0a1b2c3d4e5f60718293a4b5c6d7e8f9", "invalid group count: expected 5, found 1"},
      {"0a1b2c3-d4e5f-6071-8293-a4b5c6d7e8f9",
       "invalid group length in group 0: expected 8, found 7"},
      {"0a1b2c3d-4e5f6-071-8293-a4b5c6d7e8f9",
       "invalid group length in group 1: expected 4, found 5"},
      {"0a1b2c3d-4e5f-6071-829-3a4b5c6d7e8f9",
       "invalid group length in group 3: expected 4, found 3"},
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",
       "invalid group length in group 4: expected 12, found 11"},
      {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f}",
       "invalid group length in group 4: expected 12, found 11"},
      {"urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9a",
       "invalid group length in group 4: expected 12, found 13"},
      {"----", "invalid group length in group 0: expected 8, found 0"},
  };
  for (const auto& c : cases) {
    auto r = base::Uuid::parse(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().display(), c.expected) << c.input;
  }
  // Only the debug form wraps the display text, as UuidError("...").
  EXPECT_EQ(base::UuidError::other().display(), "failed to parse a UUID");
  EXPECT_EQ(fmt::format("{:?}", base::Uuid::parse("12345").error()),
            R"(UuidError("invalid length: expected length 32 for simple format, found 5"))");
}

TEST(Uuid, RandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto u = base::Uuid::new_v4();
    // The version sits in the high half of byte 6, and the variant needs the top two bits of byte
    // 8 to be 10. In text, position 14 starts the third group, which begins with that version
    // digit.
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    const std::string text = u.to_string();
    EXPECT_EQ(text[14], '4');
    // Across 64 draws, any repeated text fails the test.
    EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
  }
}

TEST(Uuid, InstanceIdTextIsBase64OfTheBytesInTextOrder) {
  const auto u = base::Uuid::parse("fbff0000-0000-0000-0000-000000000000").value();
  // The leading fb ff bytes come out as "-_8", which shows the url-safe alphabet in place of + and
  // /. 16 bytes make 22 unpadded characters.
  EXPECT_EQ(base::base64url_unpadded(u.bytes()), "-_8AAAAAAAAAAAAAAAAAAA");
  const std::string id = base::base64url_unpadded(base::Uuid::new_v4().bytes());
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
}

}  // namespace

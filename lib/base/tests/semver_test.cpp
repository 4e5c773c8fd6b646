/*
 * Exercises base::Version parsing, display, errors and ordering under semantic-versioning rules.
 * Valid strings must parse into the expected fields and print back unchanged through both
 * to_string and fmt. Invalid strings must fail with a display text that names the part at fault
 * and its position, counted from 1. Equality compares every field including build metadata, while
 * precedence ignores build metadata and places a pre-release below its release.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/debug.h"

namespace {

using base::Version;

// Each case must round-trip: the parsed fields must match, and both to_string and the "{}" format
// must give back the input text exactly. So pre-release and build strings are kept as written; for
// example, build metadata "001" keeps its leading zeros, which a numeric pre-release identifier
// may not have.
TEST(Semver, ParsesAndDisplaysValidVersions) {
  struct Case {
    std::string text;
    // Brace order is major, minor, patch, pre-release, build, the same order the debug form prints
    // them in below.
    Version expected;
  };
  // The last case is the largest unsigned 64-bit value, 2^64 - 1; the invalid-version test checks
  // that one more than it is rejected.
  const std::vector<Case> cases = {
      {"0.28.0", {0, 28, 0, "", ""}},
      {"1.2.3", {1, 2, 3, "", ""}},
      {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x.7.z.92", {1, 0, 0, "x.7.z.92", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, "", "21AF26D3----117B344092BD"}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    auto r = Version::parse(c.text);
    // ASSERT stops the test at the first failing case, since the lines below dereference r; the
    // message shows the parse error's display text.
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.text;
    EXPECT_EQ(r->to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", *r), c.text);
  }
  // "{:?}" selects the debug form, which names each field and quotes the string fields.
  EXPECT_EQ(fmt::format("{:?}", Version::parse("1.2.3-rc.1").value()),
            R"(Version { major: 1, minor: 2, patch: 3, pre: "rc.1", build: "" })");
}

// Positions count characters from 1: in "1.2.3 " the trailing space is the sixth. "1..3" is
// reported as a missing minor number, not as a bad character. In the build-metadata case the two
// bytes of é sit at position 8 as one character, and a newline is shown escaped as \n.
TEST(Semver, InvalidVersionsGetAClearError) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"(invalid semantic version "": the text is empty)"},
      {"1", R"(invalid semantic version "1": the minor number is missing)"},
      {"1.2", R"(invalid semantic version "1.2": the patch number is missing)"},
      {"1..3", R"(invalid semantic version "1..3": the minor number is missing)"},
      {"1.2.", R"(invalid semantic version "1.2.": the patch number is missing)"},
      {"v1.2.3",
       R"(invalid semantic version "v1.2.3": unexpected character "v" at position 1 in the major number)"},
      {" 1.2.3",
       R"(invalid semantic version " 1.2.3": unexpected character " " at position 1 in the major number)"},
      {"1.2.3 ",
       R"(invalid semantic version "1.2.3 ": unexpected character " " at position 6 in the patch number)"},
      {"1x.2.3",
       R"(invalid semantic version "1x.2.3": unexpected character "x" at position 2 in the major number)"},
      {"1.2.3.4",
       R"(invalid semantic version "1.2.3.4": unexpected character "." at position 6 in the patch number)"},
      {"01.2.3",
       R"(invalid semantic version "01.2.3": the major number at position 1 has a leading zero)"},
      {"1.02.3",
       R"(invalid semantic version "1.02.3": the minor number at position 3 has a leading zero)"},
      {"1.2.3-01",
       R"(invalid semantic version "1.2.3-01": the numeric pre-release identifier at position 7 has a leading zero)"},
      {"18446744073709551616.0.0",
       R"(invalid semantic version "18446744073709551616.0.0": the major number at position 1 is larger than 18446744073709551615)"},
      {"1.2.3-",
       R"(invalid semantic version "1.2.3-": empty identifier at position 7 in the pre-release)"},
      {"1.2.3-a..b",
       R"(invalid semantic version "1.2.3-a..b": empty identifier at position 9 in the pre-release)"},
      {"1.2.3+",
       R"(invalid semantic version "1.2.3+": empty identifier at position 7 in the build metadata)"},
      {"1.2.3-a_b",
       R"(invalid semantic version "1.2.3-a_b": unexpected character "_" at position 8 in the pre-release)"},
      {"1.2.3+b\xc3\xa9",
       "invalid semantic version \"1.2.3+b\xc3\xa9\": unexpected character \"\xc3\xa9\" at "
       "position 8 in the build metadata"},
      {"1.2.3\n",
       R"(invalid semantic version "1.2.3\n": unexpected character "\n" at position 6 in the patch number)"},
  };
  for (const auto& c : cases) {
    auto r = Version::parse(c.text);
    // ASSERT_FALSE guards the call to error(), which is only valid on a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.expected) << c.text;
  }
  // Position 4 is one past the last character of "1.2", where the missing patch number would
  // start.
  EXPECT_EQ(fmt::format("{:?}", Version::parse("1.2").error()),
            R"(VersionError { kind: MissingNumber, input: "1.2", position: 4 })");
}

// operator== compares build metadata, so "+a" and "+b" differ even though precedence calls them
// equivalent. operator< also looks past precedence: it places "1.0.0", which has an empty build,
// below "1.0.0+a".
TEST(Semver, EqualityComparesBuildMetadataToo) {
  const auto a = Version::parse("1.0.0+a").value();
  const auto b = Version::parse("1.0.0+b").value();
  EXPECT_NE(a, b);
  EXPECT_EQ(Version::precedence(a, b), std::weak_ordering::equivalent);
  EXPECT_EQ(a, Version::parse("1.0.0+a").value());
  EXPECT_LT(Version::parse("1.0.0").value(), a);
}

// Identifiers that are numbers compare as numbers, so beta.2 is below beta.11, and a pre-release
// sorts below its release. Each adjacent pair is checked through precedence and both operators.
// The reversed list is then sorted and must come back in chain order.
TEST(Semver, PrecedenceOrder) {
  // The standard's example chain, each lower than the next.
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                          "1.1.0",       "2.0.0",         "10.0.0"};
  // The i + 1 bound compares the 11 adjacent pairs of the 12-entry chain.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const auto lo = Version::parse(chain[i]).value();
    const auto hi = Version::parse(chain[i + 1]).value();
    EXPECT_EQ(Version::precedence(lo, hi), std::weak_ordering::less) << chain[i];
    EXPECT_LT(lo, hi) << chain[i];
    EXPECT_GT(hi, lo) << chain[i];
  }
  std::vector<Version> shuffled;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    shuffled.push_back(Version::parse(*it).value());
  // std::sort uses operator<; since no two entries are equal, the sorted order is unique and can
  // be checked entry by entry.
  std::sort(shuffled.begin(), shuffled.end());
  for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(shuffled[i].to_string(), chain[i]);
}

}  // namespace

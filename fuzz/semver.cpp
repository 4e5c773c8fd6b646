// The semantic version parser on any text, beside the regular expression that the
// Semantic Versioning 2.0.0 text itself gives: both accept the same texts (the three
// numbers bound to 64 bits; numeric pre-release identifiers have no bound) and give the
// same parts; a version read writes itself back as the text, and
// its precedence and total order agree with each other.
#include <charconv>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "common/check.h"

namespace {

// Longer texts are left to our parser alone: std::regex recurses per character.
constexpr std::size_t kReferenceLength = 200;

std::optional<std::uint64_t> number(const std::string& digits) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<base::Version> reference(const std::string& text) {
  static const std::regex semver(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
                                 R"((?:-((?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))"
                                 R"((?:\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
                                 R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
  std::smatch m;
  if (!std::regex_match(text, m, semver)) return std::nullopt;
  const auto major = number(m[1].str()), minor = number(m[2].str()), patch = number(m[3].str());
  if (!major || !minor || !patch) return std::nullopt;
  return base::Version{*major, *minor, *patch, m[4].str(), m[5].str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto ours = base::Version::parse(text);
  if (size <= kReferenceLength) {
    const auto expected = reference(text);
    fuzz::check(ours.has_value() == expected.has_value(), "accepted by one parser only");
    if (expected) fuzz::check(*ours == *expected, "other parts");
  }
  if (!ours) {
    fuzz::check(!ours.error().display().empty(), "an error without a text");
    return 0;
  }
  fuzz::check(ours->to_string() == text, "the version writes another text");
  static const base::Version kOther = *base::Version::parse("1.2.3-rc.1+b.5");
  const auto p = base::Version::precedence(*ours, kOther);
  const auto total = *ours <=> kOther;
  fuzz::check(p == std::weak_ordering::equivalent || std::weak_ordering(total) == p,
              "the total order disagrees with precedence");
  fuzz::check((total == std::strong_ordering::equal) == (*ours == kOther),
              "the total order disagrees with equality");
  return 0;
}

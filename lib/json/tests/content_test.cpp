/*
 * Tests the content helpers that pick values out of an already parsed Value tree: variant names
 * and indices, a tag entry taken out of an object, external tags, pairs, lists, records and
 * integer kinds. Each check compares the exact error text. These errors come from a tree rather
 * than from text, so display() shows no line or column and matches message().
 */
#include "json/content.h"

#include <gtest/gtest.h>

namespace {

using namespace json;

// Every test text is valid JSON; only the content checks are meant to fail.
Value parsed(std::string_view text) { return parse(text).value(); }

// Three names make variant errors list them as "one of"; the end of the first test uses two names
// and one name for the other wordings.
constexpr std::string_view kCases[] = {"PullImage", "CreateContainer", "StartContainer"};

// Names match case-sensitively. A number stands for an index only when accept_index is set and
// only as a non-negative integer below the name count, so 3 is an invalid value, while -1, 1.0,
// null and [] are invalid types even with indices allowed.
TEST(JsonContent, VariantIdentifiers) {
  struct Case {
    const char* text;
    bool accept_index;
    // Holds the expected index as decimal text or the expected error, so one string comparison
    // covers both outcomes.
    std::string result;  // index or error message
  } cases[] = {
      {R"("StartContainer")", false, "2"},
      {R"("startContainer")", false,
       "unknown variant `startContainer`, expected one of `PullImage`, `CreateContainer`, "
       "`StartContainer`"},
      {"1", true, "1"},
      {"3", true, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"1", false, "invalid type: integer `1`, expected variant identifier"},
      {"-1", true, "invalid type: integer `-1`, expected variant identifier"},
      {"1.0", true, "invalid type: floating point `1.0`, expected variant identifier"},
      {"null", true, "invalid type: null, expected variant identifier"},
      {"[]", true, "invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = content::variant_index(parsed(c.text), kCases, c.accept_index);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.result) << c.text;
  }
  // With two names the list reads "`A` or `B`"; with one name, just that name.
  static constexpr std::string_view two[] = {"Password", "Token"};
  EXPECT_EQ(content::variant_index(parsed(R"("Basic")"), two, false).error().message(),
            "unknown variant `Basic`, expected `Password` or `Token`");
  // Allowing indices does not stop a string from going through name matching.
  static constexpr std::string_view one[] = {"V027"};
  EXPECT_EQ(content::variant_index(parsed(R"("V026")"), one, true).error().message(),
            "unknown variant `V026`, expected `V027`");
}

TEST(JsonContent, TagEntryIsTakenOutWhereverItStands) {
  Value v = parsed(R"({"a":1,"type":"CreateContainer","b":2})");
  // take_tag removes the "type" entry from the object and returns its variant index, here 1 for
  // "CreateContainer".
  auto r = content::take_tag(v.as_object(), "type", kCases, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  ASSERT_EQ(v.as_object().size(), 2u);
  // The remaining members keep their order, so "b" moves up from position 2 to 1.
  EXPECT_EQ(v.as_object()[1].key, "b");

  // Tag entries are checked in order: the first one resolves to index 0, so the second is reported
  // as a duplicate.
  Value dup = parsed(R"({"type":0,"type":"nope"})");
  EXPECT_EQ(content::take_tag(dup.as_object(), "type", kCases, true).error().display(),
            "duplicate field `type`");
  // With the order reversed, the first entry's unknown name fails before any duplicate is seen.
  Value bad_first = parsed(R"({"type":"nope","type":0})");
  EXPECT_EQ(content::take_tag(bad_first.as_object(), "type", kCases, true).error().message(),
            "unknown variant `nope`, expected one of `PullImage`, `CreateContainer`, "
            "`StartContainer`");
  // Key matching is case-sensitive, so "Type" does not count as the tag.
  Value none = parsed(R"({"Type":0})");
  EXPECT_EQ(content::take_tag(none.as_object(), "type", kCases, true).error().message(),
            "missing field `type`");
}

// external_tag accepts a bare name, giving no value, or a map with exactly one key, giving that
// key's index and value; maps of any other size are invalid values and other kinds are invalid
// types.
TEST(JsonContent, ExternalTags) {
  static constexpr std::string_view names[] = {"Docker"};
  struct Case {
    const char* text;
    std::string result;
  } cases[] = {
      {R"({"Docker":1})", "0 value"},
      {R"("Docker")", "0 none"},
      {R"({"docker":1})", "unknown variant `docker`, expected `Docker`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Docker":1,"Other":1})", "invalid value: map, expected map with a single key"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.text);
    auto r = content::external_tag(v, names);
    // Reports the index and whether a value came with it, or the error.
    std::string got =
        r ? std::to_string(r->index) + (r->value ? " value" : " none") : r.error().display();
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(JsonContent, PairsListsAndRecordLengths) {
  auto pair_of_texts = [](std::string_view text) -> std::string {
    Value v = parse(text).value();
    std::string out;
    // read_pair calls the callback with each element's index and the element itself.
    auto s = content::read_pair(v, [&](std::size_t, Value& e) -> Status {
      auto t = content::take_string(e);
      if (!t) return t.error();
      out += *t + ";";
      return {};
    });
    return s ? out : s.error().display();
  };
  EXPECT_EQ(pair_of_texts(R"(["A","1=2"])"), "A;1=2;");
  // Too short and too long get different wordings: short arrays name the tuple size, long ones the
  // element count.
  EXPECT_EQ(pair_of_texts(R"(["A"])"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(pair_of_texts(R"([])"), "invalid length 0, expected a tuple of size 2");
  EXPECT_EQ(pair_of_texts(R"(["A","B","C"])"), "invalid length 3, expected 2 elements in sequence");
  // A map is rejected by its type rather than read as a pair.
  EXPECT_EQ(pair_of_texts(R"({"A":"B"})"), "invalid type: map, expected a tuple of size 2");
  // An error returned by the callback becomes the result of read_pair.
  EXPECT_EQ(pair_of_texts(R"([1,"B"])"), "invalid type: integer `1`, expected a string");

  Value notlist = parsed("null");
  EXPECT_EQ(content::read_list(notlist, [](Value&) -> Status { return {}; }).error().message(),
            "invalid type: null, expected a sequence");

  // A record with the single field "all"; the {} case below shows it must be present.
  static constexpr FieldSpec one[] = {{"all", true}};
  static constexpr RecordSpec spec{"struct X", "struct X with 1 element", one};
  auto read = [&](std::string_view text) -> std::string {
    Value v = parse(text).value();
    auto s = content::read_record(v, spec, [](std::size_t, Value& e) -> Status {
      auto b = content::get_bool(e);
      if (!b) return b.error();
      return {};
    });
    return s ? "ok" : s.error().display();
  };
  EXPECT_EQ(read(R"([true])"), "ok");
  // In object form unknown keys such as "other" are ignored, whatever their values hold.
  EXPECT_EQ(read(R"({"all":true,"other":[1]})"), "ok");
  EXPECT_EQ(read(R"([])"), "invalid length 0, expected struct X with 1 element");
  // One element too many in array form reports the element count, whereas the text Reader reports
  // trailing characters for the same fault.
  EXPECT_EQ(read(R"([true,1])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(read(R"({"all":true,"all":true})"), "duplicate field `all`");
  EXPECT_EQ(read(R"({"all":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(read(R"({})"), "missing field `all`");
  // Type errors use the first name in the RecordSpec, length errors the second.
  EXPECT_EQ(read(R"(1.5)"), "invalid type: floating point `1.5`, expected struct X");
}

TEST(JsonContent, IntegerKinds) {
  // A negative integer has the right type but the wrong range, so it is an invalid value; a string
  // is an invalid type, described with its quotes.
  EXPECT_EQ(content::get_u64(parsed("-1")).error().message(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(content::get_u64(parsed("\"7\"")).error().message(),
            "invalid type: string \"7\", expected u64");
  // The full u64 range is accepted, up to its maximum.
  EXPECT_EQ(content::get_u64(parsed("18446744073709551615")).value(), 18446744073709551615u);
  EXPECT_EQ(content::get_u32(parsed("70000")).value(), 70000u);
  // get_u32 accepts 0 through 4294967295; 4294967296 and -1 fail as values, while the float 8.0
  // fails as a type even though it is whole.
  EXPECT_EQ(content::get_u32(parsed("4294967296")).error().message(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(content::get_u32(parsed("-1")).error().message(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(content::get_u32(parsed("8.0")).error().message(),
            "invalid type: floating point `8.0`, expected u32");
  // get_i64 reads negative integers that the unsigned getters reject.
  EXPECT_EQ(content::get_i64(parsed("-5")).value(), -5);
}

}  // namespace

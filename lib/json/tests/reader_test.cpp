/*
 * Tests the JSON reader in its two modes: json::parse, which builds a Value tree, and Reader,
 * which reads typed scalars and records straight from the text. Most tests are tables of input
 * text and exact error text, whose display() form ends in a line and column. Golden strings pin
 * error positions, the nesting limit, number kinds at the 64-bit edges, float layout, records in
 * object and array form, recovery after failed parses, and UTF-8 checks of string bytes.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support/utf8_cases.h"

namespace {

using json::Array;
using json::FieldSpec;
using json::Member;
using json::Object;
using json::Reader;
using json::RecordSpec;
using json::Status;
using json::Value;

// Folds success into "<ok>" so a single string comparison covers accepted and rejected text.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "<ok>";
  return v.error().display();
}

// Golden positions: the column counts the bytes of the line up to and including the byte
// at which the fault was found (at the end of the text: up to the end).
TEST(JsonReader, SyntaxMessagesWithTheirPositions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1\n}\n}", "trailing characters at line 4 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\x\"", "invalid escape at line 1 column 5"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uZZZZ\"", "invalid escape at line 1 column 4"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1x", "trailing characters at line 1 column 2"},
  };
  // Besides display(), "{:?}" formatting gives a debug form with message, line and column as
  // separate fields.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  EXPECT_EQ(fmt::format("{:?}", json::parse("1x").error()),
            "JsonError { message: \"trailing characters\", line: 1, column: 2 }");
}

TEST(JsonReader, NestingOf127IsAcceptedAnd128Fails) {
  for (const char* pair : {"[]", "{}"}) {
    // Builds depth openers, each "{" followed by a "k" key so the object stays valid, then a
    // single 1 as the innermost value for objects, then depth closers.
    auto nest = [&](int depth) {
      std::string s;
      for (int i = 0; i < depth; ++i) {
        s += pair[0];
        if (pair[0] == '{') s += "\"k\":";
      }
      if (pair[0] == '{') s += "1";
      s.append(static_cast<std::size_t>(depth), pair[1]);
      return s;
    };
    EXPECT_EQ(parse_error(nest(127)), "<ok>") << pair;
    auto deep = nest(128);
    // The fault lands on the 128th opener: for arrays that is byte 128; for objects each of the
    // first 127 levels takes five bytes ({"k":), so the 128th brace is at 127 * 5 + 1 = 636.
    const std::size_t col = pair[0] == '[' ? 128 : 127 * 5 + 1;
    EXPECT_EQ(parse_error(deep),
              "recursion limit exceeded at line 1 column " + std::to_string(col));
  }
  // Skipping a value counts its depth too, and a huge nesting never overflows the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // Reader::skip_value on 200 openers hits the same limit; message() is the text without its
  // position.
  const std::string deep_text(200, '[');
  Reader r(deep_text);
  EXPECT_EQ(r.skip_value().error().message(), "recursion limit exceeded");
}

TEST(JsonReader, ValueTreeKeepsOrderDuplicatesAndNumberKinds) {
  auto v = json::parse(
      " {\"b\":[1,-2,1.5,true,false,null,\"x\\u00e9\\ud83d\\ude00\\/\\\"\"],\"a\":{},\"b\":0} ");
  ASSERT_TRUE(v) << v.error().display();
  const Object& o = v->as_object();
  // Duplicate keys are kept as separate members in text order rather than merged.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(v->find("b"), &o[0].value);  // the first entry of a key
  const Array& a = o[0].value.as_array();
  ASSERT_EQ(a.size(), 7u);
  // 1 is expected as an unsigned value and -2 as a signed one, matching the kinds the parser picks
  // by sign.
  EXPECT_EQ(a[0], Value(std::uint64_t{1}));
  EXPECT_EQ(a[1], Value(std::int64_t{-2}));
  EXPECT_EQ(a[2], Value(1.5));
  EXPECT_EQ(a[3], Value(true));
  EXPECT_EQ(a[5], Value());
  EXPECT_EQ(a[6].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80/\"");
}

// An integer beyond 64-bit range in either direction becomes Float rather than failing, e.g. 2^64
// and INT64_MIN - 1; "-0" is Float so its sign survives, and 1e-400 underflows to 0.0 while 1e400
// is rejected as out of range.
TEST(JsonReader, NumbersAtTheLimits) {
  struct Case {
    const char* text;
    Value::Kind kind;
    std::string description;
  } cases[] = {
      {"18446744073709551615", Value::Kind::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", Value::Kind::Float, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", Value::Kind::Signed, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Value::Kind::Float, "floating point `-9.223372036854776e18`"},
      {"0", Value::Kind::Unsigned, "integer `0`"},
      {"-0", Value::Kind::Float, "floating point `-0.0`"},
      {"2.0", Value::Kind::Float, "floating point `2.0`"},
      {"1E2", Value::Kind::Float, "floating point `100.0`"},
      {"1e-400", Value::Kind::Float, "floating point `0.0`"},
      {"1.7976931348623157e308", Value::Kind::Float, "floating point `1.7976931348623157e308`"},
      {"5e-324", Value::Kind::Float, "floating point `5e-324`"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    // description() gives the kind word and the printed value, so one string checks both.
    EXPECT_EQ(v->description(), c.description) << c.text;
  }
}

// The cases pin where float_text switches layout: 1e15 and 9999999999999998 print in full while
// 1e16 takes an exponent; 0.00001 and 0.000015 print plainly while 1e-6 and 1.5e-7 take one. Whole
// values printed in full keep ".0", and exponents carry no "+" or leading zeros.
TEST(JsonReader, FloatingPointLayout) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-6, "1e-6"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1.5e-7, "1.5e-7"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.0, "0.0"},
      {1.5e300, "1.5e300"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::float_text(c.value), c.text);
}

// For scalars the position is the value's last byte ("-1" at column 2, "null" at column 4), for
// arrays and objects the opening bracket (" [1]" at column 2); a syntax fault inside a string, as
// in the last case, wins over the type mismatch.
TEST(JsonReader, TypedScalarsDescribeWhatTheyFound) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 3"},
      {" [1]", "invalid type: sequence, expected u64 at line 1 column 2"},
      {"{}", "invalid type: map, expected u64 at line 1 column 1"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto n = r.read_u64();
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().display(), c.error);
  }
  // 4294967296 is one past the u32 maximum; the error names u32 and points at its tenth digit.
  Reader u32("4294967296");
  EXPECT_EQ(u32.read_u32().error().display(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  Reader u32ok("4294967295");
  EXPECT_EQ(u32ok.read_u32().value(), 4294967295u);
  // The string quoted in the error is re-escaped, so its newline shows as \n.
  Reader b("\"x\\ny\"");
  EXPECT_EQ(b.read_bool().error().display(),
            "invalid type: string \"x\\ny\", expected a boolean at line 1 column 6");
  Reader s("0");
  EXPECT_EQ(s.read_string().error().display(),
            "invalid type: integer `0`, expected a string at line 1 column 1");
}

// Target for the record tests; field 0 of kPairFields fills a and field 1 fills b.
struct Pair {
  std::uint64_t a = 0;
  std::optional<std::string> b;
};

// The callback index is a field's position in this table, whatever order the object lists its keys
// in.
constexpr FieldSpec kPairFields[] = {{"a", true}, {"b", false}};
// The first name appears in type errors ("expected struct Pair"), the second in length errors.
constexpr RecordSpec kPairSpec{"struct Pair", "struct Pair with 2 elements", kPairFields};

// Reads the record, then finish() rejects anything after it, such as the 5 in {"a":1} 5.
json::Result<Pair> read_pair_record(std::string_view text) {
  Reader r(text);
  Pair p;
  // The callback reads field i's value from r itself; unknown object keys never reach it.
  auto s = json::read_record(r, kPairSpec, [&](std::size_t i) -> Status {
    if (i == 0) {
      auto n = r.read_u64();
      if (!n) return n.error();
      p.a = *n;
      return {};
    }
    auto null = r.read_null();
    if (!null) return null.error();
    // True means a null was consumed and b stays empty; otherwise the value must be a string.
    if (*null) return {};
    auto t = r.read_string();
    if (!t) return t.error();
    p.b = *t;
    return {};
  });
  if (!s) return s.error();
  if (auto f = r.finish(); !f) return f.error();
  return p;
}

TEST(JsonReader, RecordsInObjectAndArrayForm) {
  // The unknown key "x" with a nested value is skipped, and "b" before "a" still lands in the
  // right fields.
  auto ok = read_pair_record(R"({"x":[{"deep":1}],"b":"t","a":3})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->a, 3u);
  EXPECT_EQ(ok->b, "t");
  auto arr = read_pair_record(R"([4,null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->a, 4u);
  EXPECT_FALSE(arr->b);
  // An explicit null leaves b empty in object form as it does in array form.
  EXPECT_FALSE(read_pair_record(R"({"a":1,"b":null})")->b);
  // Duplicates are caught as soon as the second key is read, so {"a":1,"a" 2} reports the
  // duplicate rather than the missing colon; missing fields are reported at the closing brace; an
  // extra array element gives "trailing characters" at that element; skipped unknown values are
  // still syntax-checked.
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a" 2})", "duplicate field `a` at line 1 column 10"},
      {R"({"A":1})", "missing field `a` at line 1 column 7"},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"([1,"x",3])", "trailing characters at line 1 column 8"},
      {R"([1,"x",])", "trailing comma at line 1 column 8"},
      {R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 3"},
      {R"({"a":1,"x":[1,}]})", "expected value at line 1 column 15"},
      {R"({"a":1} 5)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = read_pair_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

}  // namespace

namespace {

// A good reply read after faulty ones on the same thread reads whole.
TEST(JsonReader, FaultsLeaveNoPartialTreesBehind) {
  // Each round fails at different depths inside arrays, objects, an unclosed string and a bad
  // literal.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(json::parse(R"([[1,2,{"a":[3,4,"x)"));
    EXPECT_FALSE(json::parse(R"({"a":{"b":[1,2,3],"c":tru})"));
  }
  auto v = json::parse(R"([[1,2],{"a":[3]}])");
  ASSERT_TRUE(v);
  // Comparing with a fresh parse checks the whole tree, and the sizes below check that no elements
  // from the failed runs were added.
  EXPECT_EQ(*v, json::parse(R"([[1,2],{"a":[3]}])").value());
  EXPECT_EQ(v->as_array().size(), 2u);
  EXPECT_EQ(v->as_array()[0].as_array().size(), 2u);
  EXPECT_EQ(v->as_array()[1].find("a")->as_array().size(), 1u);
}

// A string's bytes must be well-formed UTF-8, whatever else the text holds.
TEST(JsonReader, StringsThatAreNotUtf8) {
  // Each case gives a name, raw bytes and whether they are valid; wrapped in quotes, valid bytes
  // must read back unchanged.
  for (const auto& c : test_support::kUtf8Cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse("\"" + std::string(c.bytes) + "\"");
    ASSERT_EQ(v.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(v->as_string(), c.bytes);
    } else {
      // Only the message is matched, so the check does not depend on where the fault is reported.
      EXPECT_NE(v.error().display().find("invalid unicode code point"), std::string::npos);
    }
  }
}

}  // namespace

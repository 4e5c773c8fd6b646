/*
 * Checks that json::Writer emits compact JSON with commas only between entries, and that
 * append_json_string escapes only quote, backslash and control characters, in a form json::parse
 * reads back unchanged.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace {

TEST(JsonWriter, CompactWithCommasOnlyBetweenEntries) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.string("V018");
  w.key("list");
  w.begin_array();
  w.number(std::uint64_t{18446744073709551615u});
  // The lowest int64 is spelled as one less than -9223372036854775807, since the literal
  // 9223372036854775808 does not fit int64 before negation.
  w.number(std::int64_t{-9223372036854775807 - 1});
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.boolean(true);
  w.null();
  w.end_array();
  w.key("x");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(
      std::move(w).take(),
      R"({"version":"V018","list":[18446744073709551615,-9223372036854775808,{},[],true,null],"x":false})");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  json::append_json_string(out, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  // What is written reads back unchanged.
  auto v = json::parse(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace

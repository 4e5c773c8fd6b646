/*
 * Tests the record formatting functions: UTC times for text lines (always six fraction digits) and
 * for JSON (up to nine, trailing zeros dropped), the text line with its optional time and colour,
 * and the Bunyan-style JSON line with its key order, level numbers, null places and replacement of
 * bytes that are not UTF-8.
 */
#include "records.h"

#include <gtest/gtest.h>

#include <vector>

#include "vornlib/json/reader.h"

namespace {

using namespace std::chrono;
using base::log::Level;
using base::log::Record;
namespace records = telemetry::records;

// The nanoseconds are cast to the clock's duration; the min and max cases below show that WallTime
// keeps whole nanoseconds in 64 bits.
records::WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds ns = {}) {
  return sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s) +
         duration_cast<system_clock::duration>(ns);
}

// The text form truncates rather than rounds, so .123456789 gives .123456. Before the epoch, 500
// ns past a second still shows that second: the fraction counts forward from the earlier whole
// second.
TEST(RecordTimes, TextHasSixDigitsAndJsonDropsTrailingZeros) {
  struct Case {
    records::WallTime time;
    const char* text;
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {at(2024, 4, 9, 13, 5, 1, nanoseconds(123456789)), "2024-04-09T13:05:01.123456Z",
       "2024-04-09T13:05:01.123456789Z"},
      {at(2024, 4, 9, 13, 5, 1, nanoseconds(120000000)), "2024-04-09T13:05:01.120000Z",
       "2024-04-09T13:05:01.12Z"},
      {at(2024, 4, 9, 13, 5, 1), "2024-04-09T13:05:01.000000Z", "2024-04-09T13:05:01Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000000Z", "1970-01-01T00:00:00Z"},
      {at(1969, 12, 31, 23, 59, 59, nanoseconds(500)), "1969-12-31T23:59:59.000000Z",
       "1969-12-31T23:59:59.0000005Z"},
      // The ends of the clock's range: the first and the last nanosecond it can show.
      {records::WallTime::min(), "1677-09-21T00:12:43.145224Z", "1677-09-21T00:12:43.145224192Z"},
      {records::WallTime::max(), "2262-04-11T23:47:16.854775Z", "2262-04-11T23:47:16.854775807Z"},
  };
  // `json` is optional so a case could expect no JSON time; every case here expects one.
  for (const auto& c : cases) {
    EXPECT_EQ(records::text_time(c.time), c.text);
    EXPECT_EQ(records::json_time(c.time), c.json) << c.text;
  }
}

TEST(TextLine, LevelTargetAndMessageWithAndWithoutTimeAndColour) {
  Record info{Level::Info, "vorn_desktop", "/src/main.cpp", 118, "Worked thread finished"};
  std::string plain, file, coloured;
  records::append_text_line(plain, info, std::nullopt, false);
  records::append_text_line(file, info, at(2024, 4, 9, 13, 5, 1, nanoseconds(123456789)), false);
  records::append_text_line(coloured, info, std::nullopt, true);
  // Without a time the line starts with the level padded to five characters; with one, the time
  // and two spaces come first.
  EXPECT_EQ(plain, " INFO vorn_desktop: Worked thread finished\n");
  EXPECT_EQ(file, "2024-04-09T13:05:01.123456Z  INFO vorn_desktop: Worked thread finished\n");
  // Colour wraps the level and the target with its colon in ANSI escapes, each reset after it.
  EXPECT_EQ(coloured, "\x1b[32m INFO\x1b[0m \x1b[2mvorn_desktop:\x1b[0m Worked thread finished\n");

  const std::pair<Level, const char*> levels[] = {{Level::Trace, "TRACE"},
                                                  {Level::Debug, "DEBUG"},
                                                  {Level::Warn, " WARN"},
                                                  {Level::Error, "ERROR"}};
  for (auto [level, word] : levels) {
    std::string line;
    records::append_text_line(line, Record{level, "t", "", 0, "two\nlines"}, std::nullopt, false);
    EXPECT_EQ(line, std::string(word) + " t: two\nlines\n");
  }
}

TEST(JsonLine, BunyanKeysInOrderAndParsesBack) {
  records::JsonIdentity identity{"vorn-worker", "host-1", 4242};
  Record info{Level::Info, "vorn_desktop", "/src/main.cpp", 118, "Worked \"thread\"\nfinished"};
  std::string line;
  records::append_json_line(line, info, identity, at(2024, 4, 9, 13, 5, 1, nanoseconds(1200)));
  // Keys come in the Bunyan order with "v" 0 first; the message's quote and newline are escaped,
  // and 1200 ns shows as seven fraction digits.
  EXPECT_EQ(line, R"({"v":0,"name":"vorn-worker","msg":"Worked \"thread\"\nfinished","level":30,)"
                  R"("hostname":"host-1","pid":4242,"time":"2024-04-09T13:05:01.0000012Z",)"
                  R"("target":"vorn_desktop","line":118,"file":"/src/main.cpp"})"
                  "\n");

  auto parsed = vornlib::json::parse(line);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  // Checks that the key order survives parsing, not only that the text matches.
  for (const auto& member : parsed->as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "name", "msg", "level", "hostname", "pid", "time",
                                            "target", "line", "file"}));
  EXPECT_EQ(parsed->find("msg")->as_string(), "Worked \"thread\"\nfinished");
}

TEST(JsonLine, LevelNumbersNullPlacesAndBadText) {
  records::JsonIdentity identity{"vorn-worker", "h", 1};
  const std::pair<Level, int> levels[] = {{Level::Trace, 10},
                                          {Level::Debug, 20},
                                          {Level::Info, 30},
                                          {Level::Warn, 40},
                                          {Level::Error, 50}};
  for (auto [level, number] : levels) {
    std::string line;
    // The byte 0xFF cannot start a UTF-8 character, so each line must still come out as valid
    // JSON.
    records::append_json_line(line, Record{level, "t", "", 0, "bad \xFF byte"}, identity,
                              at(2024, 1, 1, 0, 0, 0));
    auto parsed = vornlib::json::parse(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->find("level")->as_unsigned(), static_cast<unsigned>(number));
    EXPECT_TRUE(parsed->find("line")->is_null());
    EXPECT_TRUE(parsed->find("file")->is_null());
    // The bad byte is replaced by U+FFFD, written as its three UTF-8 bytes.
    EXPECT_EQ(parsed->find("msg")->as_string(), "bad \xEF\xBF\xBD byte");
  }
}

}  // namespace

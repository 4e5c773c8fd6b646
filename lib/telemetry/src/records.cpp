/*
 * Formats log records into console or text-file lines and Bunyan-style JSON lines. civil splits a
 * wall time into calendar fields; text_time and json_time format those fields. form maps each
 * level to its word, colour and Bunyan number for both line kinds.
 */
#include "records.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/utf8.h"
#include "vornlib/json/writer.h"

namespace telemetry::records {
namespace {

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
  std::chrono::nanoseconds fraction;
};

Civil civil(WallTime time) {
  using namespace std::chrono;
  // Days and the time of day by integer division: the day's start in nanoseconds does
  // not fit for a time in the first day of the clock's range.
  constexpr std::int64_t kDay = duration_cast<nanoseconds>(days(1)).count();
  const std::int64_t ns = time_point_cast<nanoseconds>(time).time_since_epoch().count();
  // Division truncates toward zero, so a negative remainder is moved up by a day. For ns = -1 this
  // gives day -1 and rest kDay - 1, that is 23:59:59.999999999 on the day before the epoch.
  std::int64_t day = ns / kDay;
  std::int64_t rest = ns % kDay;
  if (rest < 0) {
    rest += kDay;
    --day;
  }
  year_month_day date{sys_days(days(day))};
  hh_mm_ss<nanoseconds> clock{nanoseconds(rest)};
  return Civil{static_cast<int>(date.year()),
               static_cast<unsigned>(date.month()),
               static_cast<unsigned>(date.day()),
               static_cast<unsigned>(clock.hours().count()),
               static_cast<unsigned>(clock.minutes().count()),
               static_cast<unsigned>(clock.seconds().count()),
               clock.subseconds()};
}

// Invalid UTF-8 is converted before quoting, so each JSON string stays valid UTF-8.
void append_json_text(std::string& out, std::string_view text) {
  if (base::is_valid_utf8(text)) {
    vornlib::json::append_json_string(out, text);
  } else {
    vornlib::json::append_json_string(out, base::to_valid_utf8(text));
  }
}

// How each level shows: its five-character word, its console colour, its Bunyan number.
struct LevelForm {
  std::string_view word;
  std::string_view color;
  int bunyan;
};

const LevelForm& form(base::log::Level level) {
  // In the order of base::log::Level, which starts at Error = 1.
  static constexpr LevelForm kForms[] = {
      {"ERROR", "\x1b[31m", 50},  // red
      {" WARN", "\x1b[33m", 40},  // yellow
      {" INFO", "\x1b[32m", 30},  // green
      {"DEBUG", "\x1b[34m", 20},  // blue
      {"TRACE", "\x1b[35m", 10},  // purple
  };
  // A level outside Error..Trace falls back to the ERROR entry rather than reading past the table.
  int index = static_cast<int>(level) - 1;
  return kForms[index < 0 || index > 4 ? 0 : index];
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// Always six fraction digits, truncated to microseconds, and a "+" before years past 9999.
std::string text_time(WallTime time) {
  Civil c = civil(time);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(c.fraction).count();
  std::string year = c.year > 9999 ? fmt::format("+{}", c.year) : fmt::format("{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, c.month, c.day, c.hour,
                     c.minute, c.second, micros);
}

// nullopt outside years 0..9999, and the JSON line then leaves out "time".
std::optional<std::string> json_time(WallTime time) {
  Civil c = civil(time);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Trailing zeros are cut: 120000000 ns becomes ".12". A zero fraction writes no dot at all,
  // which also keeps find_last_not_of from returning npos.
  if (auto ns = c.fraction.count(); ns != 0) {
    std::string digits = fmt::format("{:09}", ns);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string_view padded_level(base::log::Level level) { return form(level).word; }

// Without a time, the line begins at the level; colour wraps the level in its colour and the
// target in dim, each followed by a reset.
void append_text_line(std::string& out, const base::log::Record& record,
                      std::optional<WallTime> time, bool color) {
  if (time) {
    out += text_time(*time);
    out += ' ';
  }
  if (color) {
    out += form(record.level).color;
    out += padded_level(record.level);
    out += kReset;
    out += ' ';
    out += kDim;
    out += record.target;
    out += ':';
    out += kReset;
  } else {
    out += padded_level(record.level);
    out += ' ';
    out += record.target;
    out += ':';
  }
  out += ' ';
  out += record.message;
  out += '\n';
}

void append_json_line(std::string& out, const base::log::Record& record,
                      const JsonIdentity& identity, WallTime time) {
  out += R"({"v":0,"name":)";
  append_json_text(out, identity.name);
  out += R"(,"msg":)";
  append_json_text(out, record.message);
  out += fmt::format(R"(,"level":{},"hostname":)", form(record.level).bunyan);
  append_json_text(out, identity.hostname);
  out += fmt::format(R"(,"pid":{})", identity.pid);
  if (auto stamp = json_time(time)) {
    out += R"(,"time":")";
    out += *stamp;
    out += '"';
  }
  out += R"(,"target":)";
  append_json_text(out, record.target);
  out += R"(,"line":)";
  // A line of 0 or less, or an empty file name, is written as JSON null.
  out += record.line > 0 ? fmt::format("{}", record.line) : std::string("null");
  out += R"(,"file":)";
  if (record.file.empty()) {
    out += "null";
  } else {
    append_json_text(out, record.file);
  }
  out += "}\n";
}

}  // namespace telemetry::records

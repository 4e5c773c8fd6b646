// The record forms: the text line of the console and the text log file, and the JSON
// line (Bunyan format, version 0) of the two JSON log files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace telemetry::records {

using WallTime = std::chrono::system_clock::time_point;

// "2024-04-09T13:05:01.123456Z": microseconds, truncated; a year above 9999 with "+".
std::string text_time(WallTime time);
// RFC 3339 in UTC, nanoseconds with trailing zeros removed and no fraction at all when
// it is zero; none for a year outside 0 to 9999.
std::optional<std::string> json_time(WallTime time);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_level(base::log::Level level);

// The text line, "\n" included: the time stamp and a space when `time` is given, the
// level, a space, the target, ": ", the message. `color` wraps the level and the target
// in terminal escape sequences.
void append_text_line(std::string& out, const base::log::Record& record,
                      std::optional<WallTime> time, bool color);

// What every JSON record of one process carries.
struct JsonIdentity {
  std::string name;
  std::string hostname;
  long pid = 0;
};

// The JSON line, "\n" included: keys v, name, msg, level, hostname, pid, time (left out
// when it cannot be written), target, line, file. Invalid UTF-8 in the texts becomes
// U+FFFD, so the line is always valid JSON.
void append_json_line(std::string& out, const base::log::Record& record,
                      const JsonIdentity& identity, WallTime time);

}  // namespace telemetry::records

// The JSON log line of any record (texts of any bytes, any level, line and time): it is
// one line, it parses back as JSON, and its texts are the record's, made valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/utf8.h"
#include "common/check.h"
#include "json/reader.h"
#include "records.h"

namespace {

// Looks up the key in the parsed line and requires a string equal to the raw text after
// to_valid_utf8; a missing key or a non-string value fails the check.
void check_text(const json::Value& line, std::string_view key, std::string_view raw) {
  const auto* v = line.find(key);
  fuzz::check(v && v->is_string() && v->as_string() == base::to_valid_utf8(raw),
              "a text of the line is not the record's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto level = static_cast<base::log::Level>(in.ConsumeIntegralInRange(1, 5));
  const int line_number = in.ConsumeIntegral<int>();
  const auto nanos = in.ConsumeIntegral<std::int64_t>();
  const std::string target = in.ConsumeRandomLengthString(64);
  const std::string file = in.ConsumeRandomLengthString(64);
  const std::string host = in.ConsumeRandomLengthString(32);
  // The message takes every remaining byte, so it may hold newlines and invalid UTF-8, which the
  // one-line and text checks below must survive.
  const std::string message = in.ConsumeRemainingBytesAsString();
  const base::log::Record record{level, target, file, line_number, message};
  const telemetry::records::JsonIdentity identity{"vorn-worker", host, 42};
  const telemetry::records::WallTime time{
      std::chrono::duration_cast<telemetry::records::WallTime::duration>(
          std::chrono::nanoseconds(nanos))};

  std::string out;
  telemetry::records::append_json_line(out, record, identity, time);
  // The final newline must be the only one, so a newline inside any text has to come out escaped.
  fuzz::check(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1,
              "not one line");
  // The trailing newline is cut off before parsing.
  auto parsed = json::parse(std::string_view(out).substr(0, out.size() - 1));
  fuzz::check(parsed.has_value(), "the line does not parse back");
  fuzz::check(parsed->is_object(), "the line is not an object");
  check_text(*parsed, "msg", message);
  check_text(*parsed, "target", target);
  check_text(*parsed, "hostname", host);
  // For an empty file name the "file" key is not looked for.
  if (!file.empty()) check_text(*parsed, "file", file);
  const auto* line = parsed->find("line");
  // A positive line number must come back as an integer, and zero or a negative one as null.
  fuzz::check(line && (line_number > 0 ? line->is_integer() : line->is_null()), "the line number");
  return 0;
}

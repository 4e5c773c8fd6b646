/*
 * Reads and writes the YAML files of credentials, registry auth and weekly schedules. Reading
 * parses text into a Node tree, pulls named fields with record_fields and scalar_text, and turns
 * time texts into TimeOfDay through parse_time and its TimeCursor. Writing builds the text by
 * hand, checking each credential field is UTF-8 first. Schedule times go out in their display
 * form, which parse_time reads back, a leap second included as :60. The first failing step's
 * YamlError is returned at once.
 */
#include "yaml_forms.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/utf8.h"
#include "yaml_writer.h"

namespace config::yaml {
namespace {

using ::config::DockerCredentials;
using ::config::schedule::DailySchedule;
using ::config::schedule::TimeRange;

// Texts must be UTF-8 to go into a file that is read back as UTF-8.
base::Result<void, YamlError> check_text(std::string_view text, std::string_view field) {
  if (!base::is_valid_utf8(text))
    return YamlError::because(fmt::format("{} is not valid UTF-8", field));
  return {};
}

// `key: value` at `indent` blanks, the value plain or quoted.
base::Result<void, YamlError> append_field(std::string& out, int indent, std::string_view key,
                                           std::string_view value) {
  // The check comes first, so a failing field appends nothing of its own.
  if (auto ok = check_text(value, key); !ok) return ok.error();
  out.append(static_cast<std::size_t>(indent), ' ');
  out.append(key);
  out += ": ";
  append_scalar(out, value);
  out += '\n';
  return {};
}

base::Result<DockerCredentials, YamlError> read_docker_credentials(const Node& node) {
  // Fields come back in the order of the names given, so at(0) is the username whatever the file's
  // order.
  auto fields = record_fields(node, "DockerCredentials", {"username", "password"});
  if (!fields) return fields.error();
  auto username = scalar_text(*fields->at(0), "username");
  if (!username) return username.error();
  auto password = scalar_text(*fields->at(1), "password");
  if (!password) return password.error();
  return DockerCredentials{std::move(*username), std::move(*password)};
}

base::Result<TimeOfDay, YamlError> read_time(const Node& node, std::string_view field) {
  auto text = scalar_text(node, field);
  if (!text) return text.error();
  return parse_time(*text);
}

base::Result<DailySchedule, YamlError> read_day(const Node& node) {
  auto fields = record_fields(node, "DailySchedule", {"intervals"});
  if (!fields) return fields.error();
  const Node& list = *fields->at(0);
  // Ranges are kept as written and in file order; nothing here compares from with to.
  if (list.kind != Node::Kind::Sequence)
    return YamlError::because("intervals: expected a sequence");
  DailySchedule day;
  for (const auto& item : list.items) {
    auto range = record_fields(*item, "TimeRange", {"from", "to"});
    if (!range) return range.error();
    auto from = read_time(*range->at(0), "from");
    if (!from) return from.error();
    auto to = read_time(*range->at(1), "to");
    if (!to) return to.error();
    day.intervals.push_back(TimeRange{*from, *to});
  }
  return day;
}

// A number of one or two digits not above `max`, after optional whitespace.
struct TimeCursor {
  std::string_view rest;

  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }
  void skip_space() {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  }
  bool number(std::uint32_t max, std::uint32_t& value) {
    skip_space();
    std::size_t digits = 0;
    value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
      // A third digit fails the number: "123" is rejected rather than read as 12 followed by 3.
      if (++digits > 2) return false;
    }
    // Zero digits or too large fails: "24" as hours is above 23.
    if (digits == 0 || value > max) return false;
    rest.remove_prefix(digits);
    return true;
  }
  // Whether a colon follows (after optional whitespace); consumes it.
  bool colon() {
    std::string_view saved = rest;
    skip_space();
    if (!rest.empty() && rest.front() == ':') {
      rest.remove_prefix(1);
      return true;
    }
    // A missing colon leaves the cursor where it was, so the caller can go on from the same place.
    rest = saved;
    return false;
  }
};

}  // namespace

base::Result<TimeOfDay, YamlError> parse_time(std::string_view text) {
  auto invalid = [&] {
    return YamlError::because(fmt::format("invalid time {:?}", base::dbg(text)));
  };
  TimeCursor cursor{text};
  std::uint32_t hours, minutes, seconds = 0, nanos = 0;
  // Hours and minutes are required, seconds optional: "7:05" and " 07 : 05 : 30 " both parse.
  if (!cursor.number(23, hours) || !cursor.colon() || !cursor.number(59, minutes)) {
    return invalid();
  }
  if (cursor.colon()) {
    if (!cursor.number(60, seconds)) return invalid();
    // A fraction exists only after seconds and must follow them directly, with no whitespace
    // between.
    if (!cursor.rest.empty() && cursor.rest.front() == '.') {
      cursor.rest.remove_prefix(1);
      std::size_t digits = 0;
      // The first digit counts tenths, 100'000'000 ns; after nine digits scale reaches 0, so later
      // digits add nothing.
      std::uint32_t scale = 100'000'000;
      while (digits < cursor.rest.size() && cursor.rest[digits] >= '0' &&
             cursor.rest[digits] <= '9') {
        nanos += static_cast<std::uint32_t>(cursor.rest[digits] - '0') * scale;
        scale /= 10;
        ++digits;
      }
      if (digits == 0) return invalid();
      cursor.rest.remove_prefix(digits);
    }
  }
  cursor.skip_space();
  if (!cursor.rest.empty()) return invalid();
  if (seconds == 60) {  // a leap second: second 59 and a second's worth of nanoseconds
    seconds = 59;
    nanos += 1'000'000'000;
  }
  // "12:30:05.25" gives 45005 seconds and 250'000'000 ns; "23:59:60" gives 86399 seconds plus
  // 1'000'000'000 ns.
  return TimeOfDay{hours * 3600 + minutes * 60 + seconds, nanos};
}

base::Result<Credentials, YamlError> Form<Credentials>::read(std::string_view text) {
  auto root = parse(text);
  if (!root) return root.error();
  // Accepts a mapping with email and password, or a two-entry sequence in that order.
  auto fields = record_fields(**root, "Credentials", {"email", "password"});
  if (!fields) return fields.error();
  auto email = scalar_text(*fields->at(0), "email");
  if (!email) return email.error();
  auto password = scalar_text(*fields->at(1), "password");
  if (!password) return password.error();
  return Credentials{std::move(*email), std::move(*password)};
}

base::Result<std::string, YamlError> Form<Credentials>::write(const Credentials& value) {
  std::string out = "---\n";
  if (auto ok = append_field(out, 0, "email", value.email); !ok) return ok.error();
  if (auto ok = append_field(out, 0, "password", value.password); !ok) return ok.error();
  return out;
}

base::Result<DockerRegistryAuth, YamlError> Form<DockerRegistryAuth>::read(std::string_view text) {
  auto root = parse(text);
  if (!root) return root.error();
  const Node& node = **root;
  if (node.kind == Node::Kind::Scalar) {
    // A bare None is one way to write no auth; the other is a one-entry mapping with key None and
    // a null value.
    if (node.text == "None") return DockerRegistryAuth::none();
    return YamlError::because(fmt::format("unknown variant {:?}, expected `Credentials` or `None`",
                                          base::dbg(node.text)));
  }
  if (node.kind != Node::Kind::Mapping || node.entries.size() != 1) {
    return YamlError::because("DockerRegistryAuth: expected `None` or a mapping with one entry");
  }
  const auto& [key, value] = node.entries.front();
  if (key->kind == Node::Kind::Scalar && key->text == "Credentials") {
    auto credentials = read_docker_credentials(*value);
    if (!credentials) return credentials.error();
    return DockerRegistryAuth{std::move(*credentials)};
  }
  if (key->kind == Node::Kind::Scalar && key->text == "None" && value->is_null()) {
    return DockerRegistryAuth::none();
  }
  return YamlError::because("DockerRegistryAuth: unknown variant");
}

base::Result<std::string, YamlError> Form<DockerRegistryAuth>::write(
    const DockerRegistryAuth& value) {
  // The credentials are dereferenced only after is_none rules out their absence.
  if (value.is_none()) return std::string("---\nNone\n");
  std::string out = "---\nCredentials:\n";
  if (auto ok = append_field(out, 2, "username", value.credentials->username); !ok) {
    return ok.error();
  }
  if (auto ok = append_field(out, 2, "password", value.credentials->password); !ok) {
    return ok.error();
  }
  return out;
}

base::Result<WeeklySchedule, YamlError> Form<WeeklySchedule>::read(std::string_view text) {
  auto root = parse(text);
  if (!root) return root.error();
  auto fields = record_fields(**root, "WeeklySchedule", {"weekdays"});
  if (!fields) return fields.error();
  const Node& days = *fields->at(0);
  if (days.kind != Node::Kind::Sequence) return YamlError::because("weekdays: expected a sequence");
  // Default-constructed, then each of the seven days is replaced, so none of its whole-day ranges
  // survive.
  WeeklySchedule schedule;
  if (days.items.size() != schedule.weekdays.size()) {
    return YamlError::because(
        fmt::format("weekdays: expected 7 entries, found {}", days.items.size()));
  }
  for (std::size_t i = 0; i < schedule.weekdays.size(); ++i) {
    auto day = read_day(*days.items[i]);
    if (!day) return day.error();
    schedule.weekdays[i] = std::move(*day);
  }
  return schedule;
}

base::Result<std::string, YamlError> Form<WeeklySchedule>::write(const WeeklySchedule& value) {
  std::string out = "---\nweekdays:\n";
  for (const auto& day : value.weekdays) {
    // An empty day is written as a flow sequence, so the key still holds a list.
    if (day.intervals.empty()) {
      out += "  - intervals: []\n";
      continue;
    }
    out += "  - intervals:\n";
    for (const auto& range : day.intervals) {
      out += "      - from: ";
      // Times go out as HH:MM:SS in double quotes; nanoseconds below a full second are not
      // written, so a fraction read in does not survive the next write.
      append_double_quoted(out, range.from.display());
      out += "\n        to: ";
      append_double_quoted(out, range.to.display());
      out += '\n';
    }
  }
  return out;
}

}  // namespace config::yaml

// The YAML form of each configuration, read and written as the files hold it: one
// document, "---" on the first line, block style with two-space indentation and a final
// line break. Passwords are written as they are given; keeping them out of the files is
// the store's work.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/records.h"
#include "config/schedule.h"
#include "yaml_reader.h"

namespace config::yaml {

using ::config::Credentials;
using ::config::DockerRegistryAuth;
using ::config::schedule::TimeOfDay;
using ::config::schedule::WeeklySchedule;

template <class T>
struct Form;

template <>
struct Form<Credentials> {
  static base::Result<Credentials, YamlError> read(std::string_view text);
  static base::Result<std::string, YamlError> write(const Credentials& value);
};

template <>
struct Form<DockerRegistryAuth> {
  static base::Result<DockerRegistryAuth, YamlError> read(std::string_view text);
  static base::Result<std::string, YamlError> write(const DockerRegistryAuth& value);
};

template <>
struct Form<WeeklySchedule> {
  static base::Result<WeeklySchedule, YamlError> read(std::string_view text);
  static base::Result<std::string, YamlError> write(const WeeklySchedule& value);
};

// A time of day as the schedule file writes it: hours (1-2 digits, 0-23) ":" minutes
// (1-2 digits, 0-59), optionally ":" seconds (1-2 digits, 0-59 or 60 for a leap second)
// and a fraction ("." and digits, the first nine counted). Whitespace may stand before
// each number, before each colon and at the end.
base::Result<TimeOfDay, YamlError> parse_time(std::string_view text);

}  // namespace config::yaml

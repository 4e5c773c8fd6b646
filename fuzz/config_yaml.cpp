// The configuration files' readers on any text, the file chosen by the first byte: the
// credentials, the registry credentials, the working-hours schedule, and a time of day
// as the schedule writes it. A record read, written in the file's form and read again, is
// the same record (for a schedule: with the fractions of seconds dropped, which the file
// form does not keep), and writes the same file again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/check.h"
#include "yaml_forms.h"

namespace {

template <class T>
T as_written(T value) {
  return value;
}

// The file form writes whole seconds; a leap second stays one.
config::yaml::WeeklySchedule as_written(config::yaml::WeeklySchedule value) {
  for (auto& day : value.weekdays) {
    for (auto& range : day.intervals) {
      for (auto* t : {&range.from, &range.to}) {
        t->nanoseconds = t->nanoseconds >= 1'000'000'000 ? 1'000'000'000 : 0;
      }
    }
  }
  return value;
}

template <class T>
void round_trip(std::string_view text) {
  using Form = config::yaml::Form<T>;
  auto first = Form::read(text);
  if (!first) return;
  auto written = Form::write(*first);
  fuzz::check(written.has_value(), "a record read cannot be written");
  auto again = Form::read(*written);
  fuzz::check(again.has_value(), "the written file does not read back");
  fuzz::check(*again == as_written(*first), "the record read back differs");
  auto rewritten = Form::write(*again);
  fuzz::check(rewritten.has_value() && *rewritten == *written, "the file form is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip<config::yaml::Credentials>(text);
      break;
    case 1:
      round_trip<config::yaml::DockerRegistryAuth>(text);
      break;
    case 2:
      round_trip<config::yaml::WeeklySchedule>(text);
      break;
    case 3:
      // Any text: a value or an error are both right, only a crash is not.
      (void)config::yaml::parse_time(text);
      break;
  }
  return 0;
}

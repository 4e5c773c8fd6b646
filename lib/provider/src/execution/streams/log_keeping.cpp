/*
 * Turns a container's inspected log configuration into a LogKeeping: whether the engine reads the
 * log back, whether delivery is lossless, how it rotates, and the setting text for the warning.
 * `log_keeping` chooses by driver: Podman's sized files, Docker's file drivers with their options,
 * journald, or any other. The two size parsers follow each engine's units, binary for Docker and
 * decimal for Podman. `written_size` and `whole_with` then let a reader bound the bytes the driver
 * wrote and decide whether rotation may have dropped a file.
 */
#include "execution/streams/log_keeping.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>

namespace provider::execution {

namespace {

// The most a driver adds to an entry beyond its bytes: json-file's keys, stream name and
// time ({"log":"…","stream":"stderr","time":"2024-01-01T00:00:00.123456789+01:00"}\n), the
// local driver's header, time and framing.
constexpr std::uint64_t kEntryOverhead = 128;

// The Docker Engine's local driver keeps five files of 20 MiB unless told otherwise.
constexpr std::uint64_t kLocalCapacity = 20ull * 1024 * 1024;
constexpr std::uint64_t kLocalFiles = 5;

// Accepts only a whole string of digits; "5x", an empty string or a value past uint64 give none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The number at the start of `text` ("1.5" of "1.5MB") and where it ends.
std::optional<std::pair<double, std::size_t>> leading_number(std::string_view text) {
  // Needs at least one digit, and a '.' must be followed by digits, so "1." gives none; "1.5MB"
  // gives {1.5, 3}.
  std::size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    std::size_t fraction = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == fraction) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + i, value);
  if (ec != std::errc() || end != text.data() + i) return std::nullopt;
  return std::pair{value, i};
}

// Case-insensitive powers for k through p; -1 for any other character, which callers rule out by
// testing for a positive power.
int unit_power(char unit) {
  switch (std::tolower(static_cast<unsigned char>(unit))) {
    case 'k':
      return 1;
    case 'm':
      return 2;
    case 'g':
      return 3;
    case 't':
      return 4;
    case 'p':
      return 5;
    default:
      return -1;
  }
}

// Docker's options of the log file's bound: "max-size" (a size), "max-file" (a count,
// `files` when missing), as the Docker Engine reads them; a bound that cannot be read keeps
// nothing for certain.
LogKeeping::Rotation docker_rotation(const engine::InspectedLogConfig& config,
                                     std::optional<std::uint64_t> capacity, std::uint64_t files) {
  LogKeeping::Rotation rotation{capacity.value_or(0), files};
  // An unreadable max-size leaves capacity 0, which `whole_with` treats as keeping nothing for
  // certain.
  if (auto size = config.option("max-size")) rotation.capacity = docker_log_size(*size).value_or(0);
  // An unreadable max-file gives 1 file, which `whole_with` likewise treats as not whole.
  if (auto count = config.option("max-file")) rotation.files = whole_number(*count).value_or(1);
  return rotation;
}

std::string rotation_setting(const engine::InspectedLogConfig& config, std::string_view driver) {
  std::string setting = fmt::format("log driver '{}'", driver);
  // Only the options actually present are appended, always in this order.
  for (const char* key : {"max-size", "max-file"}) {
    if (auto value = config.option(key)) setting += fmt::format(", {} {}", key, *value);
  }
  return setting;
}

}  // namespace

// Example: "1.5 KiB" reads 1.5, drops the space, takes K as power 1, drops 'i' and 'B', giving
// 1536; "20m" gives 20971520.
std::optional<std::uint64_t> docker_log_size(std::string_view text) {
  auto number = leading_number(text);
  if (!number) return std::nullopt;
  std::string_view rest = text.substr(number->second);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int power = 0;
  if (!rest.empty() && unit_power(rest.front()) > 0) {
    power = unit_power(rest.front());
    rest.remove_prefix(1);
  }
  if (!rest.empty() && (rest.front() == 'i' || rest.front() == 'I')) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() == 'b' || rest.front() == 'B')) rest.remove_prefix(1);
  if (!rest.empty()) return std::nullopt;
  const double bytes = number->first * std::pow(1024.0, power);
  // The negated test also rejects NaN; sizes below one byte ("0", "0.5") set no bound, and the
  // upper limit keeps the cast within uint64.
  if (!(bytes >= 1) || bytes > 1e18) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

// The unit must be exactly "B" or one prefix letter followed by an uppercase "B": "1.5MB" gives
// 1.5e6, "0B" gives 0, "1.5 MB" gives none.
std::optional<double> podman_log_size(std::string_view text) {
  auto number = leading_number(text);
  if (!number) return std::nullopt;
  std::string_view unit = text.substr(number->second);
  if (unit == "B") return number->first;
  if (unit.size() == 2 && (unit[1] == 'B') && unit_power(unit[0]) > 0) {
    return number->first * std::pow(1000.0, unit_power(unit[0]));
  }
  return std::nullopt;
}

std::uint64_t LogKeeping::written_size(std::string_view bytes) const {
  std::uint64_t size = kEntryOverhead;
  // Without JSON entries, the estimate is the overhead plus the raw bytes.
  if (!json_entries) return size + bytes.size();
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain =
        u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    // Any control, non-ASCII or escapable character counts six bytes, a worst case; ten plain
    // bytes give 128 + 10 = 138.
    size += plain ? 1 : 6;
  }
  return size;
}

bool LogKeeping::whole_with(std::uint64_t written) const {
  if (!rotation) return true;
  // Attributes of unknown size, a single emptied file, or an unknown capacity leave nothing
  // provably whole.
  if (attributes || rotation->files < 2 || rotation->capacity == 0) return false;
  // The files kept before the current one must not all be full: with 5 files of 20 MiB, whole
  // while below 4 × 20 MiB = 83886080 bytes.
  return written < (rotation->files - 1) * rotation->capacity;
}

LogKeeping log_keeping(const engine::InspectedLogConfig& config) {
  LogKeeping keeping;
  const std::string& driver = config.type;
  // A missing mode counts as blocking, and so does any value other than "non-blocking".
  const bool blocking = config.option("mode").value_or("blocking") != "non-blocking";
  // A size on the inspection marks Podman's, whose file drivers are lossless.
  if (config.size && (driver == "k8s-file" || driver == "json-file")) {
    // Podman's: a file that is emptied once it reaches its bound.
    keeping.readable = keeping.lossless = true;
    auto bound = podman_log_size(*config.size);
    // "0B" sets no bound, so rotation stays none and the setting empty; an unreadable or positive
    // bound becomes {0, 1}, which `whole_with` never counts as whole.
    if (!bound || *bound > 0) {
      keeping.rotation = LogKeeping::Rotation{0, 1};
      keeping.setting = fmt::format("log driver '{}', max-size {}", driver, *config.size);
    }
    return keeping;
  }
  if (driver == "json-file" || driver == "k8s-file" || driver == "local") {
    keeping.readable = true;
    keeping.lossless = blocking;
    keeping.json_entries = driver == "json-file";
    // Any one of these options makes the entries' size unknowable.
    keeping.attributes = config.option("labels") || config.option("labels-regex") ||
                         config.option("env") || config.option("env-regex") || config.option("tag");
    if (driver == "local") {
      keeping.rotation = docker_rotation(config, kLocalCapacity, kLocalFiles);
    } else if (config.option("max-size")) {
      keeping.rotation = docker_rotation(config, std::nullopt, 1);
    }
    // Non-blocking mode is named in preference to the rotation, since it alone makes the log
    // lossy.
    if (!blocking) {
      keeping.setting = fmt::format("log driver '{}', mode non-blocking", driver);
    } else if (keeping.rotation) {
      keeping.setting = rotation_setting(config, driver);
      // The local driver's defaults are appended, so the warning shows the bound actually in
      // effect.
      if (driver == "local" && !config.option("max-size")) keeping.setting += ", max-size 20m";
      if (driver == "local" && !config.option("max-file")) keeping.setting += ", max-file 5";
    }
    return keeping;
  }
  // Journald is readable but never lossless and has no rotation.
  if (driver == "journald") {
    // Read back, but the journal drops lines past its rate limit.
    keeping.readable = true;
    keeping.setting = "log driver 'journald'";
    return keeping;
  }
  // Any other driver is neither readable nor lossless; an empty type is named "unknown".
  keeping.setting = fmt::format("log driver '{}'", driver.empty() ? "unknown" : driver);
  return keeping;
}

}  // namespace provider::execution

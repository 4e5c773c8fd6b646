/*
 * Turns the engine's JSON reply bodies into typed results. Each reader parses the body once and
 * then reads fields loosely: a missing or wrongly typed field becomes none, false, zero or an
 * empty text. A decode error comes when the body is not JSON, or when a reader needs a certain
 * field: the wait reply's "StatusCode", the create reply's "Id", the process list's "Titles" and
 * "Processes", the path stat's object, or Podman's log config. The container inspection and the
 * container list keep the whole body as `raw`. The path's stat arrives base64-encoded and is
 * decoded here before it is parsed.
 */
#include "engine/replies.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "json/reader.h"

namespace engine {

namespace {

// A parse failure becomes a decode error that names `what`, for example "the exec inspection is
// not JSON: " followed by the parser's own message.
base::Result<json::Value, EngineError> parse(std::string_view body, std::string_view what) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return EngineError::decode(fmt::format("{} is not JSON: {}", what, parsed.error().display()));
  }
  return std::move(*parsed);
}

// True only when the key is present and holds JSON true; a missing key, null, or a non-boolean
// value such as the string "true" all read as false.
bool flag(const json::Value& reply, std::string_view key) {
  const auto* value = reply.find(key);
  const bool* b = value ? value->if_bool() : nullptr;
  return b != nullptr && *b;
}

// Takes signed integers, and unsigned ones up to the int64 maximum. An unsigned 2^63 therefore
// gives none, and so does a float, a string or null.
std::optional<std::int64_t> int64_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Value::Kind::Signed) return value->as_signed();
  if (value->kind() == json::Value::Kind::Unsigned &&
      value->as_unsigned() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_unsigned());
  }
  return std::nullopt;
}

// Negative values give none instead of wrapping, so -1 never turns into 2^64-1.
std::optional<std::uint64_t> count_of(const json::Value* value) {
  auto n = int64_of(value);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// A copy of the string value; a null pointer, JSON null or any non-string value gives none.
std::optional<std::string> text_of(const json::Value* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Standard base64 (RFC 4648, "+" and "/"), padded or not; none when any other character
// comes, or a lone character is left at the end.
std::optional<std::string> from_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  // Four characters carry three bytes, so eight unpadded characters reserve six bytes.
  out.reserve(text.size() * 3 / 4);
  // `bits` gathers 6-bit groups and `held` counts the low bits not yet written out; after each
  // emit `held` stays under 8, so older high bits shifted out of the 32 bits are never needed.
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    // Whenever 8 or more bits are held, the top 8 of them become one byte: two characters give 12
    // bits, which is one byte with 4 bits left over.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // A last group of 2 or 3 characters leaves 4 or 2 bits, and those are dropped; a group of 1
  // leaves 6 bits, which cannot form a byte.
  if (held >= 6) return std::nullopt;
  return out;
}

// Gives null unless the key holds an object, so callers can chain lookups and test for null only
// once.
const json::Value* object_at(const json::Value& reply, std::string_view key) {
  const auto* value = reply.find(key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace

// The first label with this name decides; a label whose value was not a string reads as none,
// exactly like a missing one.
std::optional<std::string_view> InspectedConfig::label(std::string_view key) const {
  for (const auto& [name, value] : labels) {
    if (name != key) continue;
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }
  return std::nullopt;
}

std::optional<std::string_view> InspectedLogConfig::option(std::string_view key) const {
  for (const auto& [name, value] : options) {
    if (name == key) return std::string_view(value);
  }
  return std::nullopt;
}

namespace {

// Returns none only when HostConfig or its LogConfig is missing or is not an object. Type defaults
// to empty, non-string option values are skipped, and Size stays optional.
std::optional<InspectedLogConfig> log_config_of(const json::Value& reply) {
  const auto* host = object_at(reply, "HostConfig");
  const auto* log = host ? object_at(*host, "LogConfig") : nullptr;
  if (log == nullptr) return std::nullopt;
  InspectedLogConfig config;
  config.type = text_of(log->find("Type")).value_or("");
  if (const auto* options = object_at(*log, "Config")) {
    for (const auto& member : options->as_object()) {
      if (const auto* text = member.value.if_string())
        config.options.emplace_back(member.key, *text);
    }
  }
  config.size = text_of(log->find("Size"));
  return config;
}

}  // namespace

// The body is taken by value so that it can be moved into `raw` once the fields have been read.
base::Result<ContainerInspection, EngineError> read_container_inspection(std::string body) {
  auto reply = parse(body, "the container inspection");
  if (!reply) return reply.error();
  ContainerInspection inspection;
  if (const auto* config = object_at(*reply, "Config")) {
    // `config` is set whenever "Config" is an object, even when every flag reads false.
    auto& read = inspection.config.emplace();
    read.attach_stdin = flag(*config, "AttachStdin");
    read.attach_stdout = flag(*config, "AttachStdout");
    read.attach_stderr = flag(*config, "AttachStderr");
    read.tty = flag(*config, "Tty");
    read.stdin_once = flag(*config, "StdinOnce");
    if (const auto* labels = object_at(*config, "Labels")) {
      for (const auto& member : labels->as_object()) {
        // Labels with non-string values are kept, with none as their value.
        read.labels.emplace_back(member.key, text_of(&member.value));
      }
    }
  }
  if (const auto* state = object_at(*reply, "State")) {
    // `state` is set whenever "State" is an object; either of its two texts may still be none.
    inspection.state = ContainerInspection::State{text_of(state->find("Status")),
                                                  text_of(state->find("FinishedAt"))};
  }
  inspection.log_config = log_config_of(*reply);
  inspection.id = text_of(reply->find("Id")).value_or("");
  inspection.name = text_of(reply->find("Name")).value_or("");
  inspection.raw = std::move(body);
  return inspection;
}

base::Result<InspectedLogConfig, EngineError> read_libpod_log_config(std::string_view body) {
  auto reply = parse(body, "Podman's container inspection");
  if (!reply) return reply.error();
  // Unlike the container inspection, a missing log config is an error here.
  auto config = log_config_of(*reply);
  if (!config) {
    return EngineError::decode("Podman's container inspection has no \"HostConfig\"/\"LogConfig\"");
  }
  return std::move(*config);
}

base::Result<ContainerList, EngineError> read_container_list(std::string body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_array()) {
    // The message carries the parsed value's description when the JSON is valid but not an array,
    // and the parser's error otherwise.
    return EngineError::decode(
        fmt::format("the container list is not a JSON array: {}",
                    parsed ? parsed->description() : parsed.error().display()));
  }
  ContainerList list;
  list.containers.reserve(parsed->as_array().size());
  for (const auto& entry : parsed->as_array()) {
    // Every array element adds a container, even one with no usable fields; `names` is set only
    // when "Names" is an array, and its non-string entries are skipped.
    ListedContainer& listed = list.containers.emplace_back();
    listed.id = text_of(entry.find("Id"));
    if (const auto* names = entry.find("Names"); names != nullptr && names->is_array()) {
      auto& texts = listed.names.emplace();
      for (const auto& name : names->as_array()) {
        if (const auto* text = name.if_string()) texts.push_back(*text);
      }
    }
    listed.image = text_of(entry.find("Image")).value_or("");
    listed.command = text_of(entry.find("Command")).value_or("");
    listed.status = text_of(entry.find("Status")).value_or("");
    listed.created = int64_of(entry.find("Created")).value_or(0);
  }
  list.raw = std::move(body);
  return list;
}

base::Result<WaitReply, EngineError> read_wait_reply(std::string_view record) {
  auto value = parse(record, "a container wait reply");
  if (!value) return value.error();
  // An error unless "StatusCode" is an integer that fits in int64.
  auto code = int64_of(value->find("StatusCode"));
  if (!code) {
    return EngineError::decode(
        fmt::format("a container wait reply has no integer \"StatusCode\": {}", record));
  }
  WaitReply reply;
  reply.status_code = *code;
  if (const auto* error = object_at(*value, "Error")) {
    // `has_error` is set for any "Error" object, even one without a string "Message".
    reply.has_error = true;
    reply.message = text_of(error->find("Message"));
  }
  return reply;
}

base::Result<CreateReply, EngineError> read_create_reply(std::string_view body,
                                                         std::string_view what) {
  auto parsed = json::parse(body);
  // A body that is not JSON and one with no string "Id" give the same error, which carries no
  // parser detail.
  auto id = parsed ? text_of(parsed->find("Id")) : std::nullopt;
  if (!id) return EngineError::decode(fmt::format("the {} has no \"Id\"", what));
  return CreateReply{std::move(*id)};
}

base::Result<ExecInspection, EngineError> read_exec_inspection(std::string_view body) {
  auto reply = parse(body, "the exec inspection");
  if (!reply) return reply.error();
  ExecInspection exec;
  exec.open_stdin = flag(*reply, "OpenStdin");
  exec.open_stdout = flag(*reply, "OpenStdout");
  exec.open_stderr = flag(*reply, "OpenStderr");
  exec.running = flag(*reply, "Running");
  exec.exit_code = int64_of(reply->find("ExitCode"));
  // Only a positive pid is kept, so a pid of 0 leaves `pid` unset.
  if (auto pid = int64_of(reply->find("Pid")); pid && *pid > 0) exec.pid = pid;
  if (const auto* process = reply->find("ProcessConfig")) {
    // `tty` is set only when ProcessConfig holds a boolean "tty".
    if (const auto* tty = process->find("tty"); tty && tty->is_bool()) exec.tty = tty->as_bool();
  }
  exec.container_id = text_of(reply->find("ContainerID")).value_or("");
  return exec;
}

base::Result<std::optional<std::vector<std::int64_t>>, EngineError> read_process_ids(
    std::string_view body, std::string_view title) {
  using R = base::Result<std::optional<std::vector<std::int64_t>>, EngineError>;
  auto reply = parse(body, "the container's process list");
  if (!reply) return reply.error();
  const auto* titles = reply->find("Titles");
  const auto* processes = reply->find("Processes");
  if (titles == nullptr || !titles->is_array() || processes == nullptr ||
      !(processes->is_array() || processes->is_null())) {
    return EngineError::decode("the container's process list has no \"Titles\" and \"Processes\"");
  }
  std::optional<std::size_t> column;
  // There is no break, so when several titles match, the last one chooses the column.
  for (std::size_t i = 0; i < titles->as_array().size(); ++i) {
    const auto* text = titles->as_array()[i].if_string();
    if (text != nullptr && *text == title) column = i;
  }
  // No matching title gives none; a null "Processes" gives an empty list.
  if (!column) return R(std::nullopt);
  std::vector<std::int64_t> ids;
  if (processes->is_array()) {
    for (const auto& process : processes->as_array()) {
      const auto* row = process.if_array();
      // Rows that are not arrays or are too short to reach the column are skipped.
      if (row == nullptr || row->size() <= *column) continue;
      const auto* text = (*row)[*column].if_string();
      if (text == nullptr) continue;
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
      // Only a cell that is a whole decimal integer counts: "12" gives 12, while "12a" or "" is
      // skipped.
      if (ec == std::errc() && end == text->data() + text->size()) ids.push_back(id);
    }
  }
  return R(std::move(ids));
}

base::Result<PullProgress, EngineError> read_pull_progress(std::string_view record) {
  auto value = parse(record, "a pull progress record");
  if (!value) return value.error();
  // Any "error" key ends the pull with a stream error; a non-string value falls back to a fixed
  // text.
  if (const auto* error = value->find("error")) {
    const auto* text = error->if_string();
    return EngineError::stream(text ? *text : std::string("the pull failed"));
  }
  PullProgress progress;
  progress.status = text_of(value->find("status"));
  progress.id = text_of(value->find("id"));
  progress.progress = text_of(value->find("progress"));
  if (const auto* detail = value->find("progressDetail"); detail && detail->is_object()) {
    // Counts are read only when "progressDetail" is an object, and negative counts are dropped.
    progress.current = count_of(detail->find("current"));
    progress.total = count_of(detail->find("total"));
  }
  return progress;
}

base::Result<PathStat, EngineError> read_path_stat(std::string_view header) {
  auto decoded = from_base64(header);
  if (!decoded) return EngineError::decode("the path's stat is not base64");
  auto value = parse(*decoded, "the path's stat");
  if (!value) return value.error();
  if (!value->is_object()) return EngineError::decode("the path's stat is no JSON object");
  PathStat stat;
  stat.name = text_of(value->find("name")).value_or("");
  // A missing, negative or non-integer mode reads as 0.
  stat.mode = count_of(value->find("mode")).value_or(0);
  stat.link_target = text_of(value->find("linkTarget")).value_or("");
  return stat;
}

}  // namespace engine

/*
 * Reads command-with-context replies and writes command results. from_json goes through
 * read_message, so the whole reply is checked against the CommandWithContextOpt table.
 * command_id_of instead parses the body loosely and digs out context.command_id, giving nothing on
 * any failure. CommandResultProto's single "result" field is described by kResultProtoFields,
 * which serves both to_json and its debug text. CommandOutcome writes itself as {"Ok":result} or
 * {"Err":text}.
 */
#include "vornlib/messages/queue.h"

#include "json/reader.h"
#include "record.h"

namespace vornlib::messages {

namespace detail {

template <>
inline constexpr auto kRecord<CommandWithContext> =
    record("CommandWithContext", field<&CommandWithContext::command_id>("command_id", required),
           field<&CommandWithContext::cluster_name>("cluster_name", required),
           field<&CommandWithContext::node_name>("node_name", required),
           field<&CommandWithContext::bucket_id>("bucket_id", required),
           field<&CommandWithContext::command>("command", required));

template <>
inline constexpr auto kRecord<CommandWithContextOpt> =
    record("CommandWithContextOpt", field<&CommandWithContextOpt::context>("context", optional));

}  // namespace detail

namespace {

using json::Value;
namespace content = json::content;

// Fields without a record name, so the debug text prints under kVersion: V { result: ... }.
constexpr auto kResultProtoFields =
    detail::fields(detail::field<&CommandResultProto::result>("result", detail::required));

// The one entry of `key` in an object (by name) or the element at `index` (array form);
// none when it is missing, given twice, or the value is neither.
const Value* field_of(const Value& record, std::string_view key, std::size_t index) {
  if (const json::Array* elements = record.if_array()) {
    // In the array form only the position counts; an index past the end gives none.
    return index < elements->size() ? &(*elements)[index] : nullptr;
  }
  const json::Object* entries = record.if_object();
  if (entries == nullptr) return nullptr;
  const Value* found = nullptr;
  for (const auto& member : *entries) {
    if (member.key != key) continue;
    // A key given twice gives none, rather than either of its values.
    if (found != nullptr) return nullptr;
    found = &member.value;
  }
  return found;
}

}  // namespace

std::optional<std::uint64_t> CommandWithContextOptProto::command_id_of(std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) return std::nullopt;
  // In the array form the tag is element 0, so `context` is element 1.
  const Value* context = field_of(*reply, "context", 1);
  if (context == nullptr) return std::nullopt;
  // Index 0, because context's own array form begins directly with its fields. Both
  // {"context":{"command_id":7}} and [V,[7,...]] give 7.
  const Value* id = field_of(*context, "command_id", 0);
  if (id == nullptr) return std::nullopt;
  auto value = content::get_u64(*id);
  // Anything that is not a u64, such as -1 or "7", gives none.
  if (!value) return std::nullopt;
  return *value;
}

void CommandWithContext::debug_fmt(base::DebugFormatter& f) const {
  detail::debug_record(f, *this);
}

void CommandWithContextOpt::debug_fmt(base::DebugFormatter& f) const {
  detail::debug_record(f, *this);
}

json::Result<CommandWithContextOptProto> CommandWithContextOptProto::from_json(
    std::string_view body) {
  return detail::read_message<CommandWithContextOptProto>(body, "CommandWithContextOptProto");
}

void CommandWithContextOptProto::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple(kVersion).field(content).finish();
}

void CommandOutcome::write_json(json::Writer& w) const {
  w.begin_object();
  // error() is dereferenced only when result() is null.
  if (const CommandResult* r = result()) {
    w.key("Ok");
    r->write_json(w);
  } else {
    w.key("Err");
    w.string(*error());
  }
  w.end_object();
}

void CommandOutcome::debug_fmt(base::DebugFormatter& f) const {
  if (const CommandResult* r = result()) {
    f.debug_tuple("Ok").field(*r).finish();
  } else {
    f.debug_tuple("Err").field(*error()).finish();
  }
}

std::string CommandResultProto::to_json() const {
  // Passes *this because the table's member pointers belong to CommandResultProto itself.
  return detail::write_message(kVersion, *this, kResultProtoFields);
}

void CommandResultProto::debug_fmt(base::DebugFormatter& f) const {
  kResultProtoFields.debug(f, kVersion, *this);
}

}  // namespace vornlib::messages

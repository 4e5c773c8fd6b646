#include "vornlib/messages/queue.h"

#include "envelope.h"
#include "fields.h"
#include "vornlib/json/reader.h"

namespace vornlib::messages {
namespace {

using detail::assign;
using json::Status;
using json::Value;
namespace content = json::content;

constexpr json::FieldSpec kOptFields[] = {{"context", false}};
constexpr json::RecordSpec kOptSpec{"struct CommandWithContextOpt",
                                    "struct CommandWithContextOpt with 1 element", kOptFields};

constexpr json::FieldSpec kContextFields[] = {{"command_id", true},
                                              {"cluster_name", true},
                                              {"node_name", true},
                                              {"bucket_id", true},
                                              {"command", true}};
constexpr json::RecordSpec kContextSpec{
    "struct CommandWithContext", "struct CommandWithContext with 5 elements", kContextFields};

Status read_context(Value& v, CommandWithContext& c) {
  return content::read_record(v, kContextSpec, [&](std::size_t i, Value& f) -> Status {
    switch (i) {
      case 0:
        return assign(content::get_u64(f), c.command_id);
      case 1:
        return assign(content::take_string(f), c.cluster_name);
      case 2:
        return assign(content::take_string(f), c.node_name);
      case 3:
        return assign(content::get_u64(f), c.bucket_id);
      default:
        return assign(Command::from_value(f), c.command);
    }
  });
}

// The one entry of `key` in an object (by name) or the element at `index` (array form);
// none when it is missing, given twice, or the value is neither.
const Value* field_of(const Value& record, std::string_view key, std::size_t index) {
  if (const json::Array* elements = record.if_array()) {
    return index < elements->size() ? &(*elements)[index] : nullptr;
  }
  const json::Object* entries = record.if_object();
  if (entries == nullptr) return nullptr;
  const Value* found = nullptr;
  for (const auto& member : *entries) {
    if (member.key != key) continue;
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
  const Value* id = field_of(*context, "command_id", 0);
  if (id == nullptr) return std::nullopt;
  auto value = content::get_u64(*id);
  if (!value) return std::nullopt;
  return *value;
}

void CommandWithContext::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("CommandWithContext")
      .field("command_id", command_id)
      .field("cluster_name", cluster_name)
      .field("node_name", node_name)
      .field("bucket_id", bucket_id)
      .field("command", command)
      .finish();
}

void CommandWithContextOpt::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("CommandWithContextOpt").field("context", context).finish();
}

json::Result<CommandWithContextOptProto> CommandWithContextOptProto::from_json(
    std::string_view body) {
  CommandWithContextOptProto out;
  auto read_field = [&](std::size_t, Value& v) -> Status {
    if (v.is_null()) return {};
    return read_context(v, out.content.context.emplace());
  };
  auto s = detail::read_reply(
      body, kVersion, "CommandWithContextOptProto", [&](detail::HeldBack& held) -> Status {
        if (held.array_form) {
          return content::read_record_elements(held.elements, kOptSpec, read_field);
        }
        return content::read_record_entries(held.entries, kOptSpec, read_field);
      });
  if (!s) return s.error();
  return out;
}

void CommandWithContextOptProto::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple(kVersion).field(content).finish();
}

void CommandOutcome::write_json(json::Writer& w) const {
  w.begin_object();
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
  json::Writer w;
  detail::begin_envelope(w, kVersion);
  w.key("result");
  result.write_json(w);
  w.end_object();
  return std::move(w).take();
}

void CommandResultProto::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct(kVersion).field("result", result).finish();
}

}  // namespace vornlib::messages

// The command queue messages (tag "V023").
//
//   json::Result<CommandWithContextOptProto> r = CommandWithContextOptProto::from_json(body);
//   if (r && r->content.context) { const CommandWithContext& c = *r->content.context; ... }
//   CommandResultProto{CommandOutcome::ok(result)}.to_json()
//     {"version":"V023","result":{"Ok":{"Docker":{"type":"PullImage"}}}}
//   CommandResultProto{CommandOutcome::err("text")}.to_json()
//     {"version":"V023","result":{"Err":"text"}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/debug.h"
#include "vornlib/json/error.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/result.h"

namespace vornlib::messages {

struct CommandWithContext {
  std::uint64_t command_id = 0;
  std::string cluster_name;
  std::string node_name;
  std::uint64_t bucket_id = 0;
  Command command;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const CommandWithContext&) const = default;
};

struct CommandWithContextOpt {
  std::optional<CommandWithContext> context;  // none: no command is waiting
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const CommandWithContextOpt&) const = default;
};

// The queue poll's reply.
struct CommandWithContextOptProto {
  static constexpr std::string_view kVersion = "V023";
  CommandWithContextOpt content;

  // Reads the whole reply body. Faults in the text and the tag carry their position;
  // faults inside the content (the command included) carry none.
  static json::Result<CommandWithContextOptProto> from_json(std::string_view body);
  // The `command_id` of a queued command in a reply that does not read, so that the
  // command can still be answered: the body is JSON, its `context` (by name, or the
  // element after the tag) is a record whose `command_id` (by name, or its first element)
  // is an unsigned 64-bit integer, and neither key occurs twice. None otherwise.
  static std::optional<std::uint64_t> command_id_of(std::string_view body);
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const CommandWithContextOptProto&) const = default;
};

// What became of one command: success with its CommandResult, or failure with the text
// of the error. Prints as Ok(...) or Err("text").
class CommandOutcome {
 public:
  static CommandOutcome ok(CommandResult result) { return CommandOutcome(std::move(result)); }
  static CommandOutcome err(std::string text) { return CommandOutcome(std::move(text)); }

  bool is_ok() const { return value_.index() == 0; }
  const CommandResult* result() const { return std::get_if<CommandResult>(&value_); }
  const std::string* error() const { return std::get_if<std::string>(&value_); }

  void write_json(json::Writer& w) const;  // {"Ok":...} or {"Err":"..."}
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const CommandOutcome&) const = default;

 private:
  explicit CommandOutcome(CommandResult r) : value_(std::move(r)) {}
  explicit CommandOutcome(std::string e) : value_(std::move(e)) {}
  std::variant<CommandResult, std::string> value_;
};

// The body of submit_command_result.
struct CommandResultProto {
  static constexpr std::string_view kVersion = "V023";
  CommandOutcome result;

  std::string to_json() const;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const CommandResultProto&) const = default;
};

}  // namespace vornlib::messages

// The Docker command of a queued command: Command (single case Docker) wrapping the
// envelope DockerCommandProto (tag "V027") wrapping DockerCommand (eleven cases, told
// apart by "type"). Read only, from the parsed value of a CommandWithContext's "command".
//
//   json::Result<Command> c = Command::from_value(value);
//   std::visit(overloaded{[](const DockerCommand::PullImage& p) {...}, ...},
//              c->docker.command.value);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/debug.h"
#include "json/error.h"
#include "json/value.h"
#include "vornlib/messages/container.h"

namespace vornlib::messages {

struct DockerCommand {
  struct PullImage {
    std::string image;
    std::optional<RegistryAuth> registry_auth;
    bool operator==(const PullImage&) const = default;
  };
  struct CreateContainer {
    ContainerDesc desc;
    bool operator==(const CreateContainer&) const = default;
  };
  struct CopyIntoContainer {
    std::string container;
    std::uint64_t bucket_id = 0;
    std::string remote_key;
    std::string local_path;
    bool operator==(const CopyIntoContainer&) const = default;
  };
  struct CopyFromContainer {
    std::string container;
    std::uint64_t bucket_id = 0;
    std::string remote_key;
    std::string local_path;
    bool operator==(const CopyFromContainer&) const = default;
  };
  struct StartContainer {
    std::string container;
    bool detach = false;
    bool operator==(const StartContainer&) const = default;
  };
  struct CreateExec {
    ExecDesc desc;
    bool operator==(const CreateExec&) const = default;
  };
  struct StartExec {
    std::string exec_id;
    bool detach = false;
    bool tty = false;
    bool operator==(const StartExec&) const = default;
  };
  struct ListContainers {
    bool all = false;
    bool operator==(const ListContainers&) const = default;
  };
  struct StreamContainerLogs {
    std::string container;
    bool stdout = false;
    bool stderr = false;
    std::optional<std::uint64_t> tail;  // none: all lines; differs from 0
    bool operator==(const StreamContainerLogs&) const = default;
  };
  struct KillContainer {
    std::string container;
    std::optional<std::string> signal;  // none: the engine's default signal
    bool operator==(const KillContainer&) const = default;
  };
  struct RemoveContainer {
    std::string container;
    bool force = false;
    bool operator==(const RemoveContainer&) const = default;
  };

  // Cases in declaration order: the index is the case number accepted for "type".
  using Cases = std::variant<PullImage, CreateContainer, CopyIntoContainer, CopyFromContainer,
                             StartContainer, CreateExec, StartExec, ListContainers,
                             StreamContainerLogs, KillContainer, RemoveContainer>;
  Cases value;

  // The case's name ("PullImage", ...).
  std::string_view case_name() const;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const DockerCommand&) const = default;
};

// The envelope's single case V027.
struct DockerCommandProto {
  static constexpr std::string_view kVersion = "V027";
  DockerCommand command;
  void debug_fmt(base::DebugFormatter& f) const;  // V027(...)
  bool operator==(const DockerCommandProto&) const = default;
};

// The single case Docker.
struct Command {
  DockerCommandProto docker;

  // Reads {"Docker":{"version":"V027","type":...,members}} (or the array form inside
  // "Docker"). The value is consumed: its texts are moved into the command. Errors carry
  // no position.
  static json::Result<Command> from_value(json::Value& value);
  void debug_fmt(base::DebugFormatter& f) const;  // Docker(V027(...))
  bool operator==(const Command&) const = default;
};

}  // namespace vornlib::messages

// The outcome of a Docker command as reported to the server; only ever written, inside
// CommandResultProto (queue.h): {"Docker":{"type":"<Case>",fields...}}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "json/writer.h"

namespace vornlib::messages {

// One entry of a ListContainers result; every field is written, in declaration order.
struct ContainerSummary {
  std::string container_id;
  std::string image;
  std::string command;
  std::int64_t created = 0;
  std::string status;
  std::vector<std::string> names;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const ContainerSummary&) const = default;
};

// One case for each case of DockerCommand, in the same order, so a command and its result share
// their case name. A case with no fields is written as its "type" alone, as in
// {"Docker":{"type":"PullImage"}}.
struct DockerCommandResult {
  struct PullImage {
    bool operator==(const PullImage&) const = default;
  };
  struct CreateContainer {
    std::string container_id;
    bool operator==(const CreateContainer&) const = default;
  };
  struct CopyIntoContainer {
    bool operator==(const CopyIntoContainer&) const = default;
  };
  struct CopyFromContainer {
    bool operator==(const CopyFromContainer&) const = default;
  };
  struct StartContainer {
    std::optional<std::int64_t> exit_code;
    bool operator==(const StartContainer&) const = default;
  };
  struct CreateExec {
    std::string exec_id;
    bool operator==(const CreateExec&) const = default;
  };
  struct StartExec {
    std::optional<std::int64_t> exit_code;
    bool operator==(const StartExec&) const = default;
  };
  struct ListContainers {
    std::vector<ContainerSummary> containers;
    bool operator==(const ListContainers&) const = default;
  };
  struct StreamContainerLogs {
    bool operator==(const StreamContainerLogs&) const = default;
  };
  struct KillContainer {
    bool operator==(const KillContainer&) const = default;
  };
  struct RemoveContainer {
    bool operator==(const RemoveContainer&) const = default;
  };

  using Cases = std::variant<PullImage, CreateContainer, CopyIntoContainer, CopyFromContainer,
                             StartContainer, CreateExec, StartExec, ListContainers,
                             StreamContainerLogs, KillContainer, RemoveContainer>;
  // The alternative held decides the "type" text and which fields follow it.
  Cases value;

  // The held alternative's name, the same text write_json puts under "type".
  std::string_view case_name() const;
  // Writes only the inner record; CommandResult adds the "Docker" key around it.
  void write_json(json::Writer& w) const;  // {"type":"<Case>",fields...}
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const DockerCommandResult&) const = default;
};

// The single case Docker.
struct CommandResult {
  // The only case, so the written form always wraps the record in "Docker", and CommandOutcome::ok
  // then wraps that in "Ok".
  DockerCommandResult docker;
  void write_json(json::Writer& w) const;         // {"Docker":{...}}
  void debug_fmt(base::DebugFormatter& f) const;  // Docker(...)
  bool operator==(const CommandResult&) const = default;
};

}  // namespace vornlib::messages

// Typed readings of the engine's replies that the provider needs, so that the caller never
// reads their JSON: a container's inspection (and Podman's own, for its log's bound), the
// container list, a container wait's reply,
// the Id of a create reply, an exec's inspection, a container's process list, one record of
// an image pull's progress and the stat of a path in a container. Each reads only what it
// names, once; a reply that is not JSON is a Decode error naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/error.h"

namespace engine {

// The "Config" of GET /containers/{id}/json.
struct InspectedConfig {
  // "AttachStdin", …, "StdinOnce": true only as the JSON true.
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool tty = false;
  bool stdin_once = false;
  // "Labels" when an object, in its order: each key with its value when that is a text.
  std::vector<std::pair<std::string, std::optional<std::string>>> labels;
  // The text of the first label of that key; none when missing or not a text.
  std::optional<std::string_view> label(std::string_view key) const;
  friend bool operator==(const InspectedConfig&, const InspectedConfig&) = default;
};

// The "State" of GET /containers/{id}/json: its "Status" and "FinishedAt" texts.
struct InspectedState {
  std::optional<std::string> status;
  std::optional<std::string> finished_at;
  friend bool operator==(const InspectedState&, const InspectedState&) = default;
};

// The "HostConfig"/"LogConfig" of GET /containers/{id}/json: the container's log driver
// and its options (the engine's defaults for them merged in at creation, as the Docker
// Engine does with a daemon's "log-opts"; a driver's own defaults are not shown).
// Podman's Docker-compatible inspection names its k8s-file driver "json-file" and leaves
// out the log's bound, which its own inspection (GET /libpod/containers/{id}/json) gives
// as "Size".
struct InspectedLogConfig {
  // "Type", empty when missing.
  std::string type;
  // "Config" when an object: each option whose value is a text, in its order.
  std::vector<std::pair<std::string, std::string>> options;
  // Podman's "Size" as it writes it ("256kB"; "0B" for none), when a text.
  std::optional<std::string> size;
  // The value of the first option of that key.
  std::optional<std::string_view> option(std::string_view key) const;
  friend bool operator==(const InspectedLogConfig&, const InspectedLogConfig&) = default;
};

// GET /containers/{id}/json. Each part is none when the reply's entry is not an object.
// (The parts are declared outside: a nested class with member initialisers is not yet
// constructible inside its enclosing class for clang, and std::optional of it fails.)
struct ContainerInspection {
  using Config = InspectedConfig;
  using State = InspectedState;
  std::optional<Config> config;
  std::optional<State> state;
  std::optional<InspectedLogConfig> log_config;
  // "Id" and "Name" (as the engine gives it, with its leading "/"), empty when missing.
  std::string id;
  std::string name;
  // The reply as it came.
  std::string raw;
  friend bool operator==(const ContainerInspection&, const ContainerInspection&) = default;
};
base::Result<ContainerInspection, EngineError> read_container_inspection(std::string body);

// The "HostConfig"/"LogConfig" of Podman's own GET /libpod/containers/{id}/json, with its
// "Size"; a reply without that object is a Decode error.
base::Result<InspectedLogConfig, EngineError> read_libpod_log_config(std::string_view body);

// GET /containers/json: the summaries in the engine's order. A reply that is not a JSON
// array is a Decode error.
struct ListedContainer {
  // "Id" when a text.
  std::optional<std::string> id;
  // The texts of "Names" when it is an array.
  std::optional<std::vector<std::string>> names;
  // "Image", "Command" and "Status", empty when missing or not texts.
  std::string image;
  std::string command;
  std::string status;
  // "Created" when an integer that fits 64 bits, else 0.
  std::int64_t created = 0;
  friend bool operator==(const ListedContainer&, const ListedContainer&) = default;
};
struct ContainerList {
  std::vector<ListedContainer> containers;
  // The reply as it came.
  std::string raw;
  friend bool operator==(const ContainerList&, const ContainerList&) = default;
};
base::Result<ContainerList, EngineError> read_container_list(std::string body);

// One record of POST /containers/{id}/wait: its integer "StatusCode" (a Decode error
// without one that fits 64 bits: reading it as 0 would report a success the engine never
// did) and, when "Error" is an object, that it has one and its "Message" text.
struct WaitReply {
  std::int64_t status_code = 0;
  bool has_error = false;
  std::optional<std::string> message;
  friend bool operator==(const WaitReply&, const WaitReply&) = default;
};
base::Result<WaitReply, EngineError> read_wait_reply(std::string_view record);

// The reply of POST /containers/create or POST /containers/{id}/exec: its "Id" text; a
// Decode error "the {what} has no \"Id\"" without one (a reply that is not JSON too).
struct CreateReply {
  std::string id;
  friend bool operator==(const CreateReply&, const CreateReply&) = default;
};
base::Result<CreateReply, EngineError> read_create_reply(std::string_view body,
                                                         std::string_view what);

// GET /exec/{id}/json. The flags are true only as the JSON true. The exec has ended when
// `running` is false: the engines agree on that field, while "ExitCode" may be there
// (Podman gives 0) while it runs.
struct ExecInspection {
  bool open_stdin = false;
  bool open_stdout = false;
  bool open_stderr = false;
  bool running = false;
  // "ExitCode" when it is an integer that fits 64 bits.
  std::optional<std::int64_t> exit_code;
  // "Pid", the exec's process as the engine's host sees it, when a positive integer.
  std::optional<std::int64_t> pid;
  // "ProcessConfig"/"tty" when it is a boolean: how the engine frames the exec's output.
  std::optional<bool> tty;
  // "ContainerID", empty when missing.
  std::string container_id;
  friend bool operator==(const ExecInspection&, const ExecInspection&) = default;
};
base::Result<ExecInspection, EngineError> read_exec_inspection(std::string_view body);

// GET /containers/{id}/top: the values of the column titled `title` ("PID"), one per
// process that has a number there; none when no column has that title (Podman titles its
// default list otherwise). A reply without "Titles" and "Processes" arrays is a Decode
// error.
base::Result<std::optional<std::vector<std::int64_t>>, EngineError> read_process_ids(
    std::string_view body, std::string_view title);

// One record of POST /images/create. A record that carries "error" is the pull's failure,
// a Stream error with its text ("the pull failed" when it is no text).
struct PullProgress {
  std::optional<std::string> status;
  std::optional<std::string> id;
  // The engine's own rendering of the numbers ("[==>   ] 1.2MB/3.4MB"), which Podman
  // never sends.
  std::optional<std::string> progress;
  // "progressDetail"'s "current" and "total" when they are non-negative integers.
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
  friend bool operator==(const PullProgress&, const PullProgress&) = default;
};
base::Result<PullProgress, EngineError> read_pull_progress(std::string_view record);

// The header X-Docker-Container-Path-Stat of GET /containers/{id}/archive: standard base64
// of a JSON object. Podman follows a symbolic link where the Docker Engine archives the link
// itself; only the stat tells that the path named one. Anything that is not such an object
// (not base64, not JSON, no object) is a Decode error.
struct PathStat {
  std::string name;
  // "mode": Go's FileMode, permissions and type bits, when a non-negative integer.
  std::uint64_t mode = 0;
  std::string link_target;
  // Go's os.ModeSymlink.
  static constexpr std::uint64_t kSymlink = std::uint64_t{1} << 27;
  bool is_link() const { return (mode & kSymlink) != 0; }
  friend bool operator==(const PathStat&, const PathStat&) = default;
};
base::Result<PathStat, EngineError> read_path_stat(std::string_view header);

}  // namespace engine

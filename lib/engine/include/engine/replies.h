// Typed readings of the engine's replies that the provider needs, so that the caller never
// reads their JSON: an exec's inspection, a container's process list, one record of an
// image pull's progress and the stat of a path in a container. Each reads only what it names; a
// reply that is not JSON is a Decode error naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/error.h"

namespace engine {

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

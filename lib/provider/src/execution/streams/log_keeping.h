// What a container's log keeps of its output, as its settings tell: the inspection's
// "HostConfig"/"LogConfig" (for Podman its own inspection's, which has the log's bound).
// A log that the engine reads back, delivered to without loss, and never cut down, holds
// the whole output; one that rotates holds it only while it can be shown not to have
// dropped a file yet.
//
//   LogKeeping keeping = log_keeping(*inspection.log_config);
//   if (!keeping.readable) ... a cut cannot be mended
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/replies.h"

namespace provider::execution {

struct LogKeeping {
  // The engine reads the log back.
  bool readable = false;
  // Nothing is dropped on its way into the log (no lossy delivery, no rate limit): its
  // last entries are the output's last, and a part of it read again is whole.
  bool lossless = false;
  // A log that rotates: it starts a new file once the current one has reached `capacity`
  // bytes (as the driver writes entries) and keeps `files` of them, the current one
  // included; with 1 the log is cut down to nothing. None: the log is never cut down.
  struct Rotation {
    std::uint64_t capacity = 0;
    std::uint64_t files = 1;
  };
  std::optional<Rotation> rotation;
  // The driver writes each entry as JSON, whose escapes may take up to six bytes for one
  // of the output's (json-file); otherwise as its bytes and a header (local).
  bool json_entries = false;
  // The entries carry attributes of their own (labels, environment) of a size the agent
  // cannot know.
  bool attributes = false;
  // The setting that makes the log less than whole, for the warning that a cut cannot be
  // mended ("log driver 'none'", "max-size 256k, max-file 1", …); empty when none does.
  std::string setting;

  // At most how many bytes the driver's file takes for an entry of `bytes`.
  std::uint64_t written_size(std::string_view bytes) const;
  // Whether a log of which a reading from its start gave entries that the driver writes
  // in at most `written` bytes can have dropped none of the output: it never rotates, or
  // it has not filled the files it keeps. (Once a file has been dropped, the files kept
  // before the current one are full.)
  bool whole_with(std::uint64_t written) const;
  // Whether such a log, read again, gives the whole output: read back, lossless, whole.
  bool mends_with(std::uint64_t written) const {
    return readable && lossless && whole_with(written);
  }
};

// What a log with `config` keeps (Docker's drivers "json-file", "local", "journald",
// "none" and the rest, with their options "max-size", "max-file" and "mode"; Podman's
// "k8s-file" and "json-file" with its "Size").
LogKeeping log_keeping(const engine::InspectedLogConfig& config);

// A size option as the Docker Engine reads it ("256k", "20m", "1g", a number of bytes;
// binary units, any case, an optional "b" or "ib"); none for one it would not take or that
// sets no bound (0 or less).
std::optional<std::uint64_t> docker_log_size(std::string_view text);

// Podman's "Size" ("256kB", "1.5MB", "0B"; decimal units); none when it cannot be read.
std::optional<double> podman_log_size(std::string_view text);

}  // namespace provider::execution

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/client.h"
#include "engine/replies.h"

namespace provider::execution {

// A container's attach settings and "close stdin once" as its creation set them. An
// engine's inspection may not give them back as they were made (Podman reports them all
// false), so the creation also writes them as labels, which come back as they were set.
struct AttachFlags {
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool stdin_once = false;

  // The creation labels "vorncompute.attach_stdin", "vorncompute.attach_stdout",
  // "vorncompute.attach_stderr" and "vorncompute.stdin_once", "true" or "false" each.
  std::vector<std::pair<std::string, std::string>> labels() const;
  // From an inspection: each label's "true" or "false" where it says so, the
  // configuration's own flag where not.
  static AttachFlags of(const engine::ContainerInspection::Config& config);
  // The attach request's query: the three streams as set, and stream=true.
  engine::Query attach_query() const;

  friend bool operator==(const AttachFlags&, const AttachFlags&) = default;
};

}  // namespace provider::execution

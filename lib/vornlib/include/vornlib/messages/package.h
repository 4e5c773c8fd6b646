// An update package as the server describes it (inside ClientRequirements, session.h);
// the self-update library fetches and installs it.
#pragma once

#include <cstdint>
#include <string>

#include "base/debug.h"

namespace vornlib::messages {

struct Package {
  // The package's version as the server names it; shown, not interpreted.
  std::string version;
  // Where the archive is fetched: an http, https or file URL.
  std::string url;
  // The SHA-256 digest of the archive's bytes.
  std::string sha256;
  // The archive's length in bytes.
  std::uint64_t size = 0;

  // `Package { version: "…", url: "…", sha256: "…", size: 1 }`, or the multi-line form.
  void debug_fmt(base::DebugFormatter& f) const;

  // All four fields equal, texts compared exactly.
  friend bool operator==(const Package&, const Package&) = default;
};

}  // namespace vornlib::messages

// An update package as the server describes it.
#pragma once

#include <cstdint>
#include <string>

namespace base {
class DebugFormatter;
}

namespace self_update {

struct Package {
  // The package's version as the server names it; shown, not interpreted here.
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

}  // namespace self_update

// The level filter: a comma-separated list of directives, each a bare level ("info",
// for every target), a target with a level ("provider::worker=debug"), or a bare target
// (every level of it). A target may be narrowed to a span ("target[span{field=value}]");
// the agent's own events lie in no span, so such directives never admit them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "telemetry/telemetry.h"

namespace telemetry {

// 0 admits nothing, 1 ERROR only, ... 5 everything up to TRACE.
using LevelFilter = int;

class Filter {
 public:
  // Fails with "error parsing log level string" and what was wrong.
  static base::Result<Filter, TelemetryError> parse(std::string_view text);

  // The most specific directive whose target is `target` or a module above it (the
  // longest one; the later one of equal length) decides; no such directive: refused.
  bool enabled(base::log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;               // empty: every target
    std::optional<std::string> span;  // only events inside this span
    LevelFilter level = 0;
  };
  std::vector<Directive> directives_;
};

}  // namespace telemetry

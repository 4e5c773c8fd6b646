// The assembled logging: the filter in front of the four outputs, as one sink of
// base/log.h. Formatting happens on the emitting thread; each output's writer thread
// only writes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "filter.h"
#include "records.h"
#include "telemetry/telemetry.h"
#include "writer.h"

namespace base {
class Clock;
}

namespace telemetry {

struct OutputOptions {
  std::string name;                 // file prefix stem and the JSON "name"
  std::filesystem::path directory;  // where the three files go
  Filter filter;
  bool color = true;                     // console colours
  std::unique_ptr<Destination> console;  // the process's standard output in production
  std::string hostname;
  long pid = 0;
  base::Clock* clock = nullptr;  // null: the real clock
  std::size_t queue_capacity = 128'000;
};

struct Outputs {
  std::shared_ptr<base::log::Sink> sink;
  std::vector<WriterGuard> guards;  // console, text file, JSON file, error file
};

// Builds the outputs and starts their writers. Nothing is installed.
base::Result<Outputs, TelemetryError> make_outputs(OutputOptions options);

}  // namespace telemetry

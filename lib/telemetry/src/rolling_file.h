// The hourly rolling file: "<prefix>.YYYY-MM-DD-HH" in one directory, the hour in UTC.
// Only the writer thread of its output uses it, so it needs no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "telemetry/telemetry.h"
#include "writer.h"

namespace base {
class Clock;
}

namespace telemetry {

// The file name of the hour that holds `time`: prefix + ".2024-04-09-13".
std::string hourly_file_name(const std::string& prefix, std::chrono::system_clock::time_point time);

// Opens the file of the current hour now (making the directory and its parents when the
// first open fails); fails with "initializing rolling file appender failed" when it
// still cannot. On each write at or past the next hour's start it moves on to that
// hour's file; when that file cannot be opened it says so on standard error and keeps
// writing to the previous one until the next hour.
base::Result<std::unique_ptr<Destination>, TelemetryError> open_rolling_file(
    std::filesystem::path directory, std::string prefix, base::Clock& clock);

}  // namespace telemetry

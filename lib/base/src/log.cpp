/*
 * Routes log calls to a single process-wide sink that can be replaced at any time. Each call
 * copies the shared_ptr to the sink under a mutex, so a sink swapped out mid-call stays alive
 * until that write ends. CaptureSink stores records for inspection, and ScopedCapture installs one
 * and puts the previous sink back when it goes out of scope.
 */
#include "base/log.h"

#include <utility>

namespace base::log {
namespace {
// Read on every log call from any thread; replaced rarely (start-up, tests).
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Returns a copy rather than a reference, so the sink cannot be destroyed while the caller is
// using it.
std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "TRACE";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  // Hands back the previous sink, possibly null, so the caller can restore it later.
  return std::exchange(sink_slot(), std::move(sink));
}

bool enabled(Level level, std::string_view target) {
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view file, int line,
         std::string_view message) {
  auto sink = current_sink();
  // The enabled check comes first, so a filtered-out call never builds a Record.
  if (sink && sink->enabled(level, target)) sink->write(Record{level, target, file, line, message});
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  // Owned strings are made here because Record only views text that belongs to the caller.
  entries_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.level == level) out.push_back(e.message);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}

// Restores whatever was installed before this object; nested captures must end in reverse order.
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace base::log

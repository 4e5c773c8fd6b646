// The logging facade every library writes through. The executable installs the real
// outputs (console and log files); tests install a CaptureSink. Without a sink nothing
// is written and `enabled` is false, so formatting costs nothing.
//
// Each source file that logs names its target, equal to its namespace path:
//   constexpr std::string_view kLogTarget = "provider::worker::client";
//   VORN_INFO(kLogTarget, "Running command:\n{:#?}", command);
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view message;
};

// A destination of log records. Both calls may come from any thread at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view file, int line,
         std::string_view message);

// Keeps every record in memory, for tests. Accepts every level and target.
class CaptureSink : public Sink {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override;
  std::vector<Entry> entries() const;
  // The messages of the records at `level` (all levels when none is given).
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(Level level) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs a CaptureSink for the life of the object and restores the previous sink.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace base::log

#define VORN_LOG(level, target, ...)                                                     \
  do {                                                                                   \
    if (::base::log::enabled((level), (target)))                                         \
      ::base::log::log((level), (target), __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define VORN_ERROR(target, ...) VORN_LOG(::base::log::Level::Error, target, __VA_ARGS__)
#define VORN_WARN(target, ...) VORN_LOG(::base::log::Level::Warn, target, __VA_ARGS__)
#define VORN_INFO(target, ...) VORN_LOG(::base::log::Level::Info, target, __VA_ARGS__)
#define VORN_DEBUG(target, ...) VORN_LOG(::base::log::Level::Debug, target, __VA_ARGS__)
#define VORN_TRACE(target, ...) VORN_LOG(::base::log::Level::Trace, target, __VA_ARGS__)

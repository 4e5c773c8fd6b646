/*
 * Builds the four outputs of a process and installs the log sink that feeds them. make_outputs
 * starts one writer thread per destination, first the console and then the text, JSON and
 * error-only JSON rolling files, and hands the sink their shared states in that order. The sink
 * formats each record it is given once per output and pushes the line, which never waits.
 * init_telemetry resolves and creates the log directory, allows one set-up per process, parses the
 * filter and installs the sink, returning the guards whose dropping shuts the writers down.
 */
#include "telemetry/telemetry.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/clock.h"
#include "base/debug.h"
#include "base/utf8.h"
#include "config/directories.h"
#include "outputs.h"
#include "rolling_file.h"

namespace telemetry {
namespace {

class TelemetrySink final : public base::log::Sink {
 public:
  TelemetrySink(Filter filter, bool color, records::JsonIdentity identity, base::Clock& clock,
                std::shared_ptr<WriterGuard::State> console,
                std::shared_ptr<WriterGuard::State> text, std::shared_ptr<WriterGuard::State> json,
                std::shared_ptr<WriterGuard::State> errors)
      : filter_(std::move(filter)),
        color_(color),
        identity_(std::move(identity)),
        clock_(clock),
        console_(std::move(console)),
        text_(std::move(text)),
        json_(std::move(json)),
        errors_(std::move(errors)) {}

  // The filter parsed at set-up decides, the same for every output.
  bool enabled(base::log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(const base::log::Record& record) override {
    std::string line;
    // The console line carries no time stamp, and only it may carry colour escapes.
    records::append_text_line(line, record, std::nullopt, color_);
    console_->push(std::move(line));

    // A moved-from string is valid but unspecified, so a fresh empty one is assigned before each
    // append.
    line = std::string();
    // Each output reads the clock separately, so the time stamps of one record may differ slightly
    // between files.
    records::append_text_line(line, record, clock_.wall_now(), false);
    text_->push(std::move(line));

    line = std::string();
    records::append_json_line(line, record, identity_, clock_.wall_now());
    json_->push(std::move(line));

    // Only Error records reach the fourth writer; it gets the same JSON form as the main JSON
    // file.
    if (record.level == base::log::Level::Error) {
      line = std::string();
      records::append_json_line(line, record, identity_, clock_.wall_now());
      errors_->push(std::move(line));
    }
  }

 private:
  const Filter filter_;
  const bool color_;
  const records::JsonIdentity identity_;
  base::Clock& clock_;
  // In the order make_outputs passes them: console, text file, JSON file, error file.
  const std::shared_ptr<WriterGuard::State> console_, text_, json_, errors_;
};

// A set environment variable's value when it is valid UTF-8.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string host_name() {
  char buffer[256] = {};
  // Passing one byte less than the buffer leaves a terminating zero even when a long name is
  // truncated without one; a failed call gives an empty host name.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return base::to_valid_utf8(buffer);
}

// A function-local static, so it is created on first use; exchange returns the old value, so
// exactly one caller sees false.
std::atomic<bool>& set_up_once() {
  static std::atomic<bool> done{false};
  return done;
}

}  // namespace

std::string TelemetryError::display() const {
  // For example "error parsing log level string: <cause>"; the message alone when the cause is
  // empty.
  return cause.empty() ? message : message + ": " + cause;
}

void throw_exception_from_error(const TelemetryError& e, const boost::source_location&) {
  // The source location is ignored; only display() goes into the thrown base::ResultError.
  throw base::ResultError(e.display());
}

base::Result<Outputs, TelemetryError> make_outputs(OutputOptions options) {
  // Without a clock in the options the real clock is used, for the sink and all three files alike.
  base::Clock& clock = options.clock ? *options.clock : base::real_clock();
  Outputs outputs;
  std::vector<std::shared_ptr<WriterGuard::State>> writers;
  auto add = [&](std::unique_ptr<Destination> destination) -> std::optional<TelemetryError> {
    auto writer = start_writer(std::move(destination), options.queue_capacity);
    // On an early return the guards already placed in outputs are destroyed, which shuts their
    // writers down.
    if (!writer) return writer.error();
    writers.push_back(*writer);
    outputs.guards.emplace_back(*writer);
    return std::nullopt;
  };
  if (auto e = add(std::move(options.console))) return *e;
  // With name "vorn-worker" the prefixes are "vorn-worker", "vorn-worker-bunyan" and
  // "vorn-worker-bunyan-err", each followed by the hour of its file.
  for (const char* suffix : {"", "-bunyan", "-bunyan-err"}) {
    auto file = open_rolling_file(options.directory, options.name + suffix, clock);
    if (!file) return file.error();
    if (auto e = add(std::move(*file))) return *e;
  }
  outputs.sink = std::make_shared<TelemetrySink>(
      std::move(options.filter), options.color,
      records::JsonIdentity{options.name, std::move(options.hostname), options.pid}, clock,
      writers[0], writers[1], writers[2], writers[3]);
  return outputs;
}

boost::asio::awaitable<base::Result<std::vector<WriterGuard>, TelemetryError>> init_telemetry(
    std::string name, std::optional<std::string> level, TelemetrySettings settings) {
  auto directory = config::directories::resolve_log_dir(kLogDirVariable);
  if (!directory) {
    co_return TelemetryError{"failed to determine the logs directory",
                             base::debug_text(directory.error())};
  }
  // An empty path is the current directory, which exists.
  if (!directory->empty()) {
    // Runs before the once-flag is taken, so a failure here leaves a later call free to try again.
    auto made = co_await config::directories::ensure_dir_exists(*directory);
    if (!made) {
      co_return TelemetryError{"failed to ensure log dir existence",
                               base::debug_text(made.error())};
    }
  }
  // The flag stays set from here on, even if parsing the filter, opening the files or installing
  // the sink fails below.
  if (set_up_once().exchange(true)) {
    co_return TelemetryError{"the logging bridge must be valid",
                             "logging was already set up in this process"};
  }
  // An explicit level wins; otherwise the variable, when set and valid UTF-8; otherwise "info".
  std::string filter_text = level ? *level : text_variable(kFilterVariable).value_or("info");
  auto filter = Filter::parse(filter_text);
  if (!filter) co_return filter.error();

  auto no_color = text_variable("NO_COLOR");
  OutputOptions options{
      .name = name,
      .directory = *directory,
      .filter = std::move(*filter),
      .color = !(no_color && !no_color->empty()),
      .console = descriptor_destination(STDOUT_FILENO),
      .hostname = host_name(),
      .pid = static_cast<long>(::getpid()),
      .clock = settings.clock,
      .queue_capacity = settings.queue_capacity,
  };
  auto outputs = make_outputs(std::move(options));
  if (!outputs) co_return outputs.error();
  // set_sink hands back the sink it replaced; if there was one it is put back, and the new guards
  // are dropped on return, stopping their writers.
  if (auto previous = base::log::set_sink(outputs->sink)) {
    base::log::set_sink(std::move(previous));
    co_return TelemetryError{"setting the process-wide logging failed",
                             "a log sink is already installed"};
  }
  co_return std::move(outputs->guards);
}

}  // namespace telemetry

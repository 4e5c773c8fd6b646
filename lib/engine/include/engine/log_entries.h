// The entries of a container's log read with timestamps=true (GET /containers/{id}/logs):
// each begins with the time the engine logged it, RFC 3339 ("2024-01-01T00:00:00.5Z", to
// the nanosecond from the Docker Engine, to the second from Podman), and a blank. Without
// a terminal each output frame is one entry; with one the log is a raw stream in which an
// entry runs to its line's end, and nothing marks the end of an entry that has none (a
// line the engine split, the output's last bytes): the next entry's time then follows its
// bytes unmarked.
//
//   engine::LogEntryReader entries(std::move(frames), tty);
//   while (auto entry = co_await entries.next()) ... (*entry)->time, (*entry)->bytes
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/result.h"
#include "engine/error.h"
#include "engine/finished_at.h"
#include "engine/stream.h"

namespace engine {

struct LogEntry {
  // Stdout or Stderr; Console from a container with a terminal.
  FrameKind kind = FrameKind::Stdout;
  UtcInstant time;
  std::string bytes;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

class LogEntryReader {
 public:
  // `frames` of a log read with timestamps=true, framed by the container's terminal
  // setting `tty`; with a terminal an entry is held whole before it is handed over, and
  // may not be longer than `max_entry_size`.
  LogEntryReader(FrameReader frames, bool tty, std::size_t max_entry_size = kDefaultMaxFrameSize);

  // The next entry, or nothing at the end of the log. A frame or line that does not begin
  // with a time and a blank is a Protocol error; so is, from a container with a terminal,
  // an entry whose bytes hold a time's text, or one longer than `max_entry_size`: where
  // its entry ends cannot be told (`bounds_lost`). The frames' own errors come through.
  boost::asio::awaitable<base::Result<std::optional<LogEntry>, EngineError>> next();

  // Whether next() would give an entry without reading.
  bool entry_ready() const;

  // Whether next() failed because the entries of a terminal's raw log cannot be told apart:
  // the log is still sound, read without timestamps.
  bool bounds_lost() const { return bounds_lost_; }

 private:
  // The raw log's next line, whole, from the terminal's stream.
  boost::asio::awaitable<base::Result<std::optional<LogEntry>, EngineError>> next_line();

  FrameReader frames_;
  bool tty_;
  std::size_t max_entry_size_;
  // Of a terminal's raw log: the bytes read, of which those from `taken_` on are not yet
  // taken, and whether it has ended. The taken ones go only before more is read, when
  // what is left is part of one entry: a read of many lines is not moved once per line.
  std::string raw_;
  std::size_t taken_ = 0;
  bool raw_ended_ = false;
  bool bounds_lost_ = false;
};

// Where a time in RFC 3339 begins in `bytes`, if one does: a date, "T" and a time of day
// ("2024-01-01T00:00:00"), as a log entry begins.
std::optional<std::size_t> find_log_time(std::string_view bytes);

}  // namespace engine

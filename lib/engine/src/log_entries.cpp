#include "engine/log_entries.h"

#include <fmt/format.h>

#include <cctype>

namespace engine {

namespace asio = boost::asio;

namespace {

using Next = base::Result<std::optional<LogEntry>, EngineError>;

// The longest text a log's time takes before its blank ("2024-01-01T00:00:00.123456789+01:00").
constexpr std::size_t kLongestTime = 40;

// `text` parted into its time and its bytes, as an entry begins; none when it does not
// begin with a time and a blank.
std::optional<std::pair<UtcInstant, std::size_t>> time_of(std::string_view text) {
  auto blank = text.substr(0, kLongestTime + 1).find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto time = parse_rfc3339(text.substr(0, blank));
  if (!time) return std::nullopt;
  return std::pair{*time, blank + 1};
}

EngineError without_time() {
  return EngineError::protocol({}, "a log entry does not begin with its time and a blank");
}

bool digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> find_log_time(std::string_view bytes) {
  for (auto t = bytes.find('T'); t != std::string_view::npos; t = bytes.find('T', t + 1)) {
    // "YYYY-MM-DD" before, "hh:mm:ss" after.
    if (t < 10) continue;
    const std::size_t at = t - 10;
    if (digits(bytes, at, 4) && bytes[at + 4] == '-' && digits(bytes, at + 5, 2) &&
        bytes[at + 7] == '-' && digits(bytes, at + 8, 2) && digits(bytes, t + 1, 2) &&
        t + 3 < bytes.size() && bytes[t + 3] == ':' && digits(bytes, t + 4, 2) &&
        t + 6 < bytes.size() && bytes[t + 6] == ':' && digits(bytes, t + 7, 2)) {
      return at;
    }
  }
  return std::nullopt;
}

LogEntryReader::LogEntryReader(FrameReader frames, bool tty, std::size_t max_entry_size)
    : frames_(std::move(frames)), tty_(tty), max_entry_size_(max_entry_size) {}

bool LogEntryReader::entry_ready() const {
  if (!tty_) return frames_.frame_ready();
  return raw_.find('\n', taken_) != std::string::npos || (raw_ended_ && taken_ < raw_.size());
}

asio::awaitable<Next> LogEntryReader::next() {
  if (tty_) {
    auto line = next_line();
    co_return co_await std::move(line);
  }
  auto frame = co_await frames_.next();
  if (!frame) co_return frame.error();
  if (!*frame) co_return Next(std::nullopt);
  auto time = time_of((*frame)->payload);
  if (!time) co_return without_time();
  (*frame)->payload.erase(0, time->second);
  co_return Next(LogEntry{(*frame)->kind, time->first, std::move((*frame)->payload)});
}

asio::awaitable<Next> LogEntryReader::next_line() {
  std::size_t end = raw_.find('\n', taken_);
  while (end == std::string::npos && !raw_ended_) {
    raw_.erase(0, taken_);
    taken_ = 0;
    if (raw_.size() > max_entry_size_ + kLongestTime) {
      bounds_lost_ = true;
      co_return EngineError::protocol(
          {}, fmt::format("a terminal's log entry runs past {} bytes without its line's end",
                          max_entry_size_));
    }
    auto frame = co_await frames_.next();
    if (!frame) co_return frame.error();
    if (!*frame) {
      raw_ended_ = true;
      break;
    }
    const std::size_t from = raw_.size();
    raw_ += (*frame)->payload;
    end = raw_.find('\n', from);
  }
  if (taken_ == raw_.size()) co_return Next(std::nullopt);
  const std::size_t size = (end == std::string::npos ? raw_.size() : end + 1) - taken_;
  const std::string_view line = std::string_view(raw_).substr(taken_, size);
  auto time = time_of(line);
  if (!time) co_return without_time();
  std::string_view bytes = line.substr(time->second);
  // An entry without its own line's end has the next entry's time within what was taken
  // for its bytes; so may one whose output holds a time's text. Either way the entries
  // cannot be told apart.
  if (find_log_time(bytes)) {
    bounds_lost_ = true;
    co_return EngineError::protocol(
        {}, "a terminal's log entry holds a time's text: where it ends cannot be told");
  }
  LogEntry entry{FrameKind::Console, time->first, std::string(bytes)};
  taken_ += size;
  co_return Next(std::move(entry));
}

}  // namespace engine

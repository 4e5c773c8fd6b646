// The entries of a log read with timestamps=true, as both engines write them: a frame
// each without a terminal, lines of a raw stream with one, read in pieces of every size;
// and where a terminal's entries cannot be told apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log_entries.h"
#include "test_support/engine_script.h"

namespace engine {
namespace {

namespace asio = boost::asio;

using testing::frame;
using testing::run;
using testing::ScriptReader;

// 2024-01-01T00:00:00Z.
constexpr std::int64_t kNewYear = 1704067200;

struct EntriesRead {
  std::vector<LogEntry> entries;
  std::optional<EngineError> error;
  bool bounds_lost = false;
};

EntriesRead read_entries(std::string input, std::size_t piece, bool tty,
                         std::size_t max_entry = 64) {
  asio::io_context io;
  LogEntryReader reader(FrameReader(std::make_unique<ScriptReader>(std::move(input), piece), tty),
                        tty, max_entry);
  return run(io, [&]() -> asio::awaitable<EntriesRead> {
    EntriesRead read;
    while (true) {
      auto next = co_await reader.next();
      if (!next) {
        read.error = next.error();
        read.bounds_lost = reader.bounds_lost();
        co_return read;
      }
      if (!*next) co_return read;
      read.entries.push_back(std::move(**next));
    }
  }());
}

TEST(LogEntryReaderTest, EachFrameIsAnEntryBehindItsTime) {
  // The Docker Engine's times to the nanosecond, Podman's to the second.
  const std::string log = frame(1, "2024-01-01T00:00:00.000000001Z out one\n") +
                          frame(2, "2024-01-01T00:00:01.5Z err\n") +
                          frame(1, "2024-01-01T00:00:02Z \n") +
                          frame(1, "2024-01-01T01:00:02+01:00 no line end");
  const std::vector<LogEntry> expected = {
      {FrameKind::Stdout, {kNewYear, 1}, "out one\n"},
      {FrameKind::Stderr, {kNewYear + 1, 500'000'000}, "err\n"},
      {FrameKind::Stdout, {kNewYear + 2, 0}, "\n"},
      {FrameKind::Stdout, {kNewYear + 2, 0}, "no line end"},
  };
  for (std::size_t piece : {1u, 7u, 4096u}) {
    SCOPED_TRACE(piece);
    auto read = read_entries(log, piece, false);
    EXPECT_FALSE(read.error) << read.error->display();
    EXPECT_EQ(read.entries, expected);
  }
}

TEST(LogEntryReaderTest, ATerminalsLinesAreItsEntries) {
  const std::string log =
      "2024-01-01T00:00:00.25Z first\r\n2024-01-01T00:00:01Z second\n2024-01-01T00:00:02Z last";
  const std::vector<LogEntry> expected = {
      {FrameKind::Console, {kNewYear, 250'000'000}, "first\r\n"},
      {FrameKind::Console, {kNewYear + 1, 0}, "second\n"},
      {FrameKind::Console, {kNewYear + 2, 0}, "last"},
  };
  for (std::size_t piece : {1u, 5u, 4096u}) {
    SCOPED_TRACE(piece);
    auto read = read_entries(log, piece, true);
    EXPECT_FALSE(read.error) << read.error->display();
    EXPECT_EQ(read.entries, expected);
  }
}

// A bad entry is a Protocol error; of a terminal's log, one whose end cannot be told
// leaves the log sound but its entries' places lost.
TEST(LogEntryReaderTest, EntriesThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string log;
    bool tty;
    bool bounds_lost;
    std::size_t entries_before;
  };
  const Case cases[] = {
      {"a frame without a time", frame(1, "2024-01-01T00:00:00Z a\n") + frame(1, "b\n"), false,
       false, 1},
      {"a frame whose time is no time", frame(1, "2024-13-01T00:00:00Z a\n"), false, false, 0},
      {"a line without a time", "2024-01-01T00:00:00Z a\nb\n", true, false, 1},
      // Podman splits a long line; the Docker Engine logs a partial line without its end.
      {"a line the engine split",
       "2024-01-01T00:00:00Z a\n2024-01-01T00:00:01Z b2024-01-01T00:00:01Z c\n", true, true, 1},
      {"output holding a time's text", "2024-01-01T00:00:00Z at 2023-12-31T23:59:59 it began\n",
       true, true, 0},
      {"a line longer than an entry may be",
       "2024-01-01T00:00:00Z a\n2024-01-01T00:00:01Z " + std::string(200, 'x'), true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_entries(c.log, 3, c.tty);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->kind(), EngineError::Kind::Protocol);
    EXPECT_EQ(read.bounds_lost, c.bounds_lost);
    EXPECT_EQ(read.entries.size(), c.entries_before);
  }
}

TEST(LogEntryReaderTest, WhereATimesTextBegins) {
  EXPECT_EQ(find_log_time("2024-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(find_log_time("line 2024-01-01T00:00:00.5Z more"), 5u);
  EXPECT_EQ(find_log_time("T 1999-12-31T23:59:59"), 2u);
  for (const char* none : {"", "T", "2024-01-01", "2024-01-01T00:00", "2024-01-01 00:00:00",
                           "24-01-01T00:00:00", "2024-1-01T00:00:00", "Tuesday at 10:00:00"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(find_log_time(none), std::nullopt);
  }
}

}  // namespace
}  // namespace engine

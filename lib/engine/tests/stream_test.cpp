#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "base/debug.h"
#include "engine/stream.h"
#include "test_support/engine_script.h"

namespace engine {
namespace {

namespace asio = boost::asio;

using testing::FailCount;
using testing::frame;
using testing::run;
using testing::ScriptReader;

using Frames = std::vector<OutputFrame>;

struct Outcome {
  Frames frames;
  std::optional<EngineError> error;
};

Outcome read_frames(std::string input, std::size_t piece, bool tty, FailCount* fail = nullptr) {
  asio::io_context io;
  FrameReader reader(std::make_unique<ScriptReader>(std::move(input), piece, fail), tty);
  return run(io, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    while (true) {
      auto next = co_await reader.next();
      if (!next) {
        out.error = next.error();
        co_return out;
      }
      if (!*next) co_return out;
      out.frames.push_back(std::move(**next));
    }
  }());
}

// Delivers `prefix`, then `size` bytes made as they are read, in reads of at most `piece`
// bytes, then its end; or, with `fail_after`, an error once that many bytes went out.
// Counts what was read. A read once it has ended or failed throws: a socket's would never
// complete.
class StrictReader final : public ByteReader {
 public:
  StrictReader(std::string prefix, std::uint64_t size, std::size_t piece,
               std::optional<std::uint64_t> fail_after = std::nullopt)
      : prefix_(std::move(prefix)), size_(size), piece_(piece), fail_after_(fail_after) {}
  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char> out) override {
    if (done_) throw std::logic_error("read again after the end");
    if (fail_after_ && read_ >= *fail_after_) {
      done_ = true;
      co_return EngineError::io("strict", std::make_error_code(std::errc::connection_reset));
    }
    std::size_t n = std::min(out.size(), piece_);
    if (read_ < prefix_.size()) {
      n = std::min(n, prefix_.size() - static_cast<std::size_t>(read_));
      std::copy_n(prefix_.data() + read_, n, out.data());
    } else {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, prefix_.size() + size_ - read_));
      std::fill_n(out.data(), n, 'x');
    }
    if (fail_after_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *fail_after_ - read_));
    read_ += n;
    done_ = n == 0;
    co_return n;
  }
  std::uint64_t read() const { return read_; }

 private:
  std::string prefix_;
  std::uint64_t size_;
  std::size_t piece_;
  std::optional<std::uint64_t> fail_after_;
  std::uint64_t read_ = 0;
  bool done_ = false;
};

std::string header(unsigned char kind, std::uint32_t size) {
  std::string out = frame(kind, "");
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(size >> (24 - 8 * i));
  return out;
}

const std::string kStream = frame(1, "hello\n") + frame(2, "oops") + frame(1, "") + frame(0, "in") +
                            frame(1, std::string(70000, 'x'));
const Frames kFrames = {{FrameKind::Stdout, "hello\n"},
                        {FrameKind::Stderr, "oops"},
                        {FrameKind::Stdout, ""},
                        {FrameKind::Stdin, "in"},
                        {FrameKind::Stdout, std::string(70000, 'x')}};

TEST(FrameReader, DecodesFramesWhateverTheReadSizes) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8},
                            std::size_t{9}, std::size_t{65536}, kStream.size()}) {
    auto out = read_frames(kStream, piece, false);
    EXPECT_FALSE(out.error) << "piece " << piece << ": " << out.error->display();
    EXPECT_EQ(out.frames, kFrames) << "piece " << piece;
  }
}

// With read-ahead the same frames come out, and a frame whose bytes have all arrived is
// told ready before it is asked for: the small frames of a log arrive many to a read.
TEST(FrameReader, ReadAheadTellsTheFramesAlreadyHeld) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{9}, std::size_t{65536}, kStream.size()}) {
    asio::io_context io;
    FrameReader reader(std::make_unique<ScriptReader>(kStream, piece, nullptr), false,
                       kDefaultMaxFrameSize, true);
    EXPECT_FALSE(reader.frame_ready());
    auto got = run(io, [&]() -> asio::awaitable<std::pair<Frames, std::vector<bool>>> {
      Frames frames;
      std::vector<bool> ready;
      while (true) {
        auto next = co_await reader.next();
        if (!next || !*next) break;
        frames.push_back(std::move(**next));
        ready.push_back(reader.frame_ready());
      }
      co_return std::pair{frames, ready};
    }());
    EXPECT_EQ(got.first, kFrames) << "piece " << piece;
    if (piece >= 65536) {
      // The four small frames came in the first read with the start of the large one.
      EXPECT_EQ(got.second, (std::vector<bool>{true, true, true, false, false})) << piece;
    }
    EXPECT_LE(reader.buffer_capacity(), 70000u + 8 + 65536);
  }
}

TEST(FrameReader, EveryFailedReadEndsTheStreamWithThatError) {
  const std::string small = frame(1, "hello\n") + frame(2, "oops") + frame(1, "") + frame(0, "in");
  const Frames small_frames(kFrames.begin(), kFrames.begin() + 4);
  FailCount counting;  // counts the reads of a clean run: one a byte, then the end
  EXPECT_EQ(read_frames(small, 1, false, &counting).frames, small_frames);
  const int reads = counting.count;
  EXPECT_EQ(reads, static_cast<int>(small.size()) + 1);
  for (int n = 1; n <= reads; ++n) {
    FailCount fail{n};
    auto out = read_frames(small, 1, false, &fail);
    ASSERT_TRUE(out.error) << "read " << n;
    EXPECT_EQ(out.error->kind(), EngineError::Kind::Io) << "read " << n;
    // Only frames that were complete before the failure came out, and whole.
    ASSERT_LE(out.frames.size(), small_frames.size());
    for (std::size_t i = 0; i < out.frames.size(); ++i) EXPECT_EQ(out.frames[i], small_frames[i]);
  }
}

TEST(FrameReader, StreamEndingInsideAFrameIsAnError) {
  std::string whole = frame(1, "abcdef");
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    auto out = read_frames(whole.substr(0, cut), 1, false);
    ASSERT_TRUE(out.error) << "cut " << cut;
    EXPECT_EQ(out.error->kind(), EngineError::Kind::Protocol);
    EXPECT_TRUE(out.frames.empty());
  }
  auto header_cut = read_frames(frame(1, "ok") + std::string("\x01\0\0", 3), 2, false);
  EXPECT_EQ(header_cut.frames, (Frames{{FrameKind::Stdout, "ok"}}));
  ASSERT_TRUE(header_cut.error);
  EXPECT_EQ(header_cut.error->display(),
            "Invalid reply from the Docker Engine: the stream ended inside a frame header (3 of 8 "
            "bytes)");
}

// A frame is held whole before it is handed over: one longer than the bound is refused at
// its header, before a byte of it is read, whatever follows; one of exactly the bound is
// taken. The decoder never holds more than the bound and a header.
TEST(FrameReader, AFrameLongerThanTheBoundIsRefusedAtItsHeader) {
  constexpr std::size_t kBound = 256 * 1024;
  struct Case {
    const char* name;
    std::uint32_t announced;
    std::uint64_t sent;  // payload bytes that follow the header
    bool taken;
  };
  const Case cases[] = {
      {"exactly the bound", kBound, kBound, true},
      {"one byte more than the bound", kBound + 1, kBound + 1, false},
      {"2^32-1 bytes announced, 16 MiB sent", 0xFFFFFFFFu, 16u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Reads that do not add up to the bound, so that growing by them could overshoot it.
    auto source = std::make_unique<StrictReader>(header(1, c.announced), c.sent, 1000);
    StrictReader& counted = *source;
    FrameReader reader(std::move(source), false, kBound);
    auto [first, second, skipped] = run(
        io,
        [&]() -> asio::awaitable<std::tuple<base::Result<std::optional<OutputFrame>, EngineError>,
                                            base::Result<std::optional<OutputFrame>, EngineError>,
                                            base::Result<std::uint64_t, EngineError>>> {
          auto first = co_await reader.next();
          auto second = co_await reader.next();
          auto skipped = co_await reader.skip_rest();
          co_return std::make_tuple(std::move(first), std::move(second), std::move(skipped));
        }());
    EXPECT_LE(reader.buffer_capacity(), kBound + 8);
    if (c.taken) {
      ASSERT_TRUE(first) << first.error().display();
      ASSERT_TRUE(*first);
      EXPECT_EQ((*first)->payload.size(), kBound);
      ASSERT_TRUE(second);
      EXPECT_FALSE(*second);
      ASSERT_TRUE(skipped);
      EXPECT_EQ(*skipped, 0u);
      continue;
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(),
              fmt::format("Invalid reply from the Docker Engine: a frame header announces {} "
                          "bytes, more than the {} an output frame may have",
                          c.announced, kBound));
    // Nothing of the frame was read for it, and its place in the stream is lost for good.
    EXPECT_EQ(counted.read() - *skipped, 8u);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), first.error());
    // The rest is read to its end and dropped, without being held.
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, c.sent);
    EXPECT_EQ(reader.buffer_capacity(), 0u);
  }
}

// After a failure the stream's place is lost: the same error comes again, and the rest is
// read and dropped, unless the source has ended or failed already (then it is not read
// again). A clean end stays the end.
TEST(FrameReader, AfterAFailureTheErrorStaysAndTheRestIsDropped) {
  struct Case {
    const char* name;
    std::string stream;
    std::optional<std::uint64_t> fail_after;
    std::string error;   // the display text; empty: a clean end
    std::uint64_t rest;  // what skip_rest drops
  };
  const std::string one = frame(1, "one"), after = frame(1, "after");
  const Case cases[] = {
      {"a clean end", one, std::nullopt, "", 0},
      {"cut inside a header", one + after.substr(0, 5), std::nullopt,
       "Invalid reply from the Docker Engine: the stream ended inside a frame header (5 of 8 "
       "bytes)",
       0},
      {"cut right after a header", one + header(2, 3), std::nullopt,
       "Invalid reply from the Docker Engine: the stream ended inside a frame (0 of 3 bytes)", 0},
      {"cut inside a payload", one + after.substr(0, 9), std::nullopt,
       "Invalid reply from the Docker Engine: the stream ended inside a frame (1 of 5 bytes)", 0},
      {"a failed read", one + after, one.size() + 9,
       "Error in the connection to the Docker Engine: Connection reset by peer", 0},
      {"an unknown kind", one + frame(9, "x") + after, std::nullopt,
       "Invalid reply from the Docker Engine: unknown stream kind 9 in a frame header",
       1 + after.size()},
      {"the engine's error frame", one + frame(3, "broken") + after, std::nullopt,
       "Docker stream error: broken", after.size()},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.stream.size()}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << piece);
      asio::io_context io;
      FrameReader reader(std::make_unique<StrictReader>(c.stream, 0, piece, c.fail_after), false);
      auto [frames, ends, skipped] =
          run(io,
              [&]() -> asio::awaitable<std::tuple<Frames, std::vector<std::string>,
                                                  base::Result<std::uint64_t, EngineError>>> {
                Frames frames;
                std::vector<std::string> ends;  // what next() gave after the last frame, twice
                while (ends.size() < 2) {
                  auto next = co_await reader.next();
                  if (next && *next) {
                    frames.push_back(std::move(**next));
                  } else {
                    ends.push_back(next ? "" : next.error().display());
                  }
                }
                auto skipped = co_await reader.skip_rest();
                co_return std::make_tuple(std::move(frames), std::move(ends), std::move(skipped));
              }());
      EXPECT_EQ(frames, (Frames{{FrameKind::Stdout, "one"}}));
      EXPECT_EQ(ends, (std::vector<std::string>{c.error, c.error}));
      ASSERT_TRUE(skipped) << skipped.error().display();
      EXPECT_EQ(*skipped, c.rest);
    }
  }
}

TEST(FrameReader, UnknownKindAndEngineErrorFrames) {
  auto unknown = read_frames(frame(7, "x"), 64, false);
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->display(),
            "Invalid reply from the Docker Engine: unknown stream kind 7 in a frame header");

  auto engine_error = read_frames(frame(1, "a") + frame(3, "exec failed"), 64, false);
  EXPECT_EQ(engine_error.frames, (Frames{{FrameKind::Stdout, "a"}}));
  ASSERT_TRUE(engine_error.error);
  EXPECT_EQ(engine_error.error->kind(), EngineError::Kind::Stream);
  EXPECT_EQ(engine_error.error->message(), "exec failed");
}

TEST(FrameReader, TerminalOutputIsConsoleFramesEvenWhenItLooksFramed) {
  std::string raw = frame(1, "not a header");
  auto out = read_frames(raw, 5, true);
  EXPECT_FALSE(out.error);
  std::string joined;
  for (const auto& f : out.frames) {
    EXPECT_EQ(f.kind, FrameKind::Console);
    joined += f.payload;
  }
  EXPECT_EQ(joined, raw);
}

TEST(FrameReader, DebugForm) {
  EXPECT_EQ(base::debug_text(OutputFrame{FrameKind::Stderr, "x\n"}),
            "StdErr { message: \"x\\n\" }");
}

std::vector<std::string> split_all(std::string_view input, std::size_t piece,
                                   std::optional<EngineError>* error) {
  JsonRecordSplitter splitter;
  std::vector<std::string> records;
  for (std::size_t i = 0; i < input.size(); i += piece) {
    splitter.feed(input.substr(i, piece));
    while (true) {
      auto next = splitter.next();
      if (!next) {
        *error = next.error();
        return records;
      }
      if (!*next) break;
      records.push_back(**next);
    }
  }
  if (auto done = splitter.finish(); !done) *error = done.error();
  return records;
}

TEST(JsonRecordSplitter, SplitsConcatenatedRecordsAtAnyFeedSize) {
  const std::string input =
      "{\"status\":\"Pulling\",\"id\":\"1\"}\r\n"
      "{\"progress\":\"[=>  ] {}\\\"\",\"x\":[1,{\"y\":\"]}\"}]}"
      "[1,2]\n  {\"StatusCode\":0,\"Error\":null}\n";
  const std::vector<std::string> expected = {
      "{\"status\":\"Pulling\",\"id\":\"1\"}",
      "{\"progress\":\"[=>  ] {}\\\"\",\"x\":[1,{\"y\":\"]}\"}]}",
      "[1,2]",
      "{\"StatusCode\":0,\"Error\":null}",
  };
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    std::optional<EngineError> error;
    EXPECT_EQ(split_all(input, piece, &error), expected) << "piece " << piece;
    EXPECT_FALSE(error) << "piece " << piece;
  }
}

TEST(JsonRecordSplitter, BadBytesAndUnfinishedRecords) {
  std::optional<EngineError> error;
  EXPECT_EQ(split_all("{\"a\":1} x{}", 64, &error), std::vector<std::string>{"{\"a\":1}"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(),
            "Invalid reply from the Docker Engine: unexpected byte \"x\" between JSON records");

  error.reset();
  EXPECT_TRUE(split_all("{\"a\":\"}", 64, &error).empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), EngineError::Kind::Protocol);
}

// A record is held until its end comes: one that runs past the bound without it fails
// there, whatever else comes; one of exactly the bound is taken.
TEST(JsonRecordSplitter, ARecordLongerThanTheBoundFailsThere) {
  const std::string at_bound = "{\"a\":\"" + std::string(12, 'x') + "\"}";  // 20 bytes
  const std::string longer = "{\"a\":\"" + std::string(13, 'x') + "\"}";
  for (std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(piece);
    JsonRecordSplitter splitter(at_bound.size());
    std::vector<std::string> records;
    std::optional<EngineError> error;
    const std::string input = at_bound + "\r\n   \n" + at_bound + longer + at_bound;
    for (std::size_t i = 0; i < input.size() && !error; i += piece) {
      splitter.feed(std::string_view(input).substr(i, piece));
      while (true) {
        auto next = splitter.next();
        if (!next) {
          error = next.error();
          break;
        }
        if (!*next) break;
        records.push_back(**next);
      }
    }
    EXPECT_EQ(records, (std::vector<std::string>{at_bound, at_bound}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(),
              "Invalid reply from the Docker Engine: a JSON record runs past 20 bytes without its "
              "end");
  }

  // A body that never ends its record is not read much past the bound.
  asio::io_context io;
  auto source = std::make_unique<StrictReader>("{\"a\":\"", 64u << 20, 16 * 1024);
  StrictReader& counted = *source;
  JsonRecordReader reader(std::move(source), 1024 * 1024);
  auto next = run(io, reader.next());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), EngineError::Kind::Protocol);
  EXPECT_LE(counted.read(), 1024u * 1024u + 16u * 1024u);
}

TEST(JsonRecordReader, ReadsRecordsAndPassesReadFailuresOn) {
  const std::string body = "{\"a\":1}\n{\"b\":2}\n";
  for (int n = 0; n <= static_cast<int>(body.size()) + 1; ++n) {
    FailCount fail{n};
    asio::io_context io;
    JsonRecordReader reader(std::make_unique<ScriptReader>(body, 1, &fail));
    auto [records, error] =
        run(io, [&]() -> asio::awaitable<std::pair<std::vector<std::string>, bool>> {
          std::vector<std::string> got;
          while (true) {
            auto next = co_await reader.next();
            if (!next) co_return std::make_pair(got, true);
            if (!*next) co_return std::make_pair(got, false);
            got.push_back(**next);
          }
        }());
    if (n == 0) {
      EXPECT_FALSE(error);
      EXPECT_EQ(records, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    } else {
      EXPECT_TRUE(error) << "read " << n;
      EXPECT_EQ(records.size(), n <= 7 ? 0u : (n <= 15 ? 1u : 2u)) << "read " << n;
    }
  }
}

}  // namespace
}  // namespace engine

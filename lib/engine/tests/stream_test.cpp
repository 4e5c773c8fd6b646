#include <gtest/gtest.h>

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

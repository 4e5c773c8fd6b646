// The two forwarders against the fake server's buckets, with the container's side in
// memory: which key each frame reaches, the end marks, the rest of the output still read
// after a failed upload, and when the input end is half-closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/run_time.h"
#include "base/task.h"
#include "provider/engine/docker/forwarding.h"
#include "test_support/fake_server.h"

namespace provider::engine::docker::container {
namespace {

namespace asio = boost::asio;
// Every upload path in these tests begins with "/buckets/7/".
constexpr std::uint64_t kBucket = 7;

// A frame is a kind byte and three zero bytes, then the payload length in four bytes, then the
// payload. For example, frame(1, "out-1") is 1,0,0,0,0,0,0,5 followed by "out-1".
std::string frame(char kind, std::string_view payload) {
  std::string out{kind, 0, 0, 0};
  auto n = static_cast<std::uint32_t>(payload.size());
  // The shifts write the most significant byte first.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(payload);
  return out;
}

// The container's output, in reads of at most `piece` bytes; remembers whether the end
// was reached.
class MemoryReader final : public ByteReader {
 public:
  // The piece limit splits frames across reads. With 5, an eight-byte header alone takes two
  // reads.
  MemoryReader(std::string data, std::size_t piece, std::shared_ptr<std::atomic<bool>> ended)
      : data_(std::move(data)), piece_(piece), ended_(std::move(ended)) {}
  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char> out) override {
    // The minimum of the three stops at the data's end, where n becomes 0.
    std::size_t n = std::min({out.size(), piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    // A zero-byte read is the end of the output. The flag is shared with the test so it can check
    // that reading went all the way.
    if (n == 0) *ended_ = true;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// A wait's reply body that ends when the container "stops".
class StopReader final : public ByteReader {
 public:
  explicit StopReader(std::shared_ptr<base::Event> stop) : stop_(std::move(stop)) {}
  // It never fills the buffer: it waits for the stop event and then reports the end of the body.
  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char>) override {
    co_await stop_->wait();
    co_return std::size_t{0};
  }

 private:
  std::shared_ptr<base::Event> stop_;
};

// The writer and the test share this log. The mutex is needed because the forwarding task writes
// on the run time's threads while the test thread reads.
struct WriterLog {
  std::mutex mutex;
  std::string written;
  bool shut_down = false;
};

class RecordingWriter final : public ByteWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
  // Each call accepts the whole span, so the forwarder never has to retry a short write.
  asio::awaitable<base::Result<std::size_t, std::error_code>> write_some(
      std::span<const char> data) override {
    std::lock_guard lock(log_->mutex);
    log_->written.append(data.data(), data.size());
    co_return data.size();
  }
  // Records a half-close of the container's input and always reports success.
  std::error_code shutdown() override {
    std::lock_guard lock(log_->mutex);
    log_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<WriterLog> log_;
};

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log messages are captured for the test's checks. The previous sink is kept so that TearDown
    // can put it back.
    log = std::make_shared<base::log::CaptureSink>();
    previous = base::log::set_sink(log);
  }
  void TearDown() override {
    run_time.shutdown();
    base::log::set_sink(previous);
  }
  vornlib::ApiSession session() {
    return {vornlib::ApiClient(run_time.executor(), server.base_url()), "token-1"};
  }
  // The requests to bucket paths only, in order, each as "METHOD path".
  std::vector<std::string> bucket_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // An rfind at position 0 is a starts-with test.
      if (r.path.rfind("/buckets/", 0) == 0) out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  // Feeds the bytes through a MemoryReader in 5-byte pieces and a FrameReader, which passes them
  // unframed when tty is set. It then runs the output forwarder for the chosen streams and blocks
  // until it ends.
  base::Result<void, ProviderError> forward_output(std::string bytes, bool tty, bool out,
                                                   bool err) {
    auto reader = std::make_unique<MemoryReader>(std::move(bytes), 5, ended);
    FrameReader frames(std::move(reader), tty);
    auto task = forward_output_streams(std::move(frames), session(), kBucket, out, err);
    return base::spawn(run_time.executor(), std::move(task)).join_blocking().value();
  }

  test_support::FakeServer server;
  std::shared_ptr<base::log::CaptureSink> log;
  std::shared_ptr<base::log::Sink> previous;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  base::RunTime run_time{2};
};

// The empty stdout frame makes no upload, and the kind-0 frame goes nowhere. "#" is
// percent-encoded as %23, and both end marks follow all the data: stdout first, then stderr.
TEST_F(ForwardingTest, EachFrameToItsKeyThenTheEndMarks) {
  std::string bytes =
      frame(1, "out-1") + frame(2, "err-1") + frame(1, "") + frame(0, "in") + frame(1, "out-2");
  auto outcome = forward_output(bytes, false, true, true);
  EXPECT_TRUE(outcome);
  EXPECT_THAT(server.pieces(kBucket, "#stdout"), ::testing::ElementsAre("out-1", "out-2"));
  EXPECT_THAT(server.pieces(kBucket, "#stderr"), ::testing::ElementsAre("err-1"));
  EXPECT_THAT(bucket_requests(),
              ::testing::ElementsAre("PUT /buckets/7/%23stdout", "PUT /buckets/7/%23stderr",
                                     "PUT /buckets/7/%23stdout", "PUT /buckets/7/%23stdout/eof",
                                     "PUT /buckets/7/%23stderr/eof"));
  EXPECT_THAT(log->messages(), ::testing::Contains("STDOUT & STDERR finished with: Ok(())"));
}

// A stream that is not served gets neither uploads nor an end mark.
TEST_F(ForwardingTest, OnlyTheServedKeysAndConsoleFramesToStdout) {
  auto outcome = forward_output(frame(1, "o") + frame(2, "e"), false, false, true);
  EXPECT_TRUE(outcome);
  EXPECT_THAT(bucket_requests(),
              ::testing::ElementsAre("PUT /buckets/7/%23stderr", "PUT /buckets/7/%23stderr/eof"));
  server.clear_requests();
  // With a tty, the raw bytes are not frame-decoded. Even read in 5-byte pieces, they add up to
  // the whole text under #stdout.
  outcome = forward_output("raw terminal bytes", true, true, false);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(server.content(kBucket, "#stdout"), "raw terminal bytes");
  EXPECT_THAT(bucket_requests(),
              ::testing::Each(::testing::StartsWith("PUT /buckets/7/%23stdout")));
}

// A rejected upload ends the uploads, but the output is still read to its end (a
// container whose output nobody reads blocks), and both keys are still marked.
TEST_F(ForwardingTest, AfterAFailedUploadTheRestIsReadAndDropped) {
  // The first stdout upload is refused with a 500.
  server.on("PUT", "/buckets/7/%23stdout").reply(test_support::Reply::text(500, "full"));
  std::string bytes;
  for (int i = 0; i < 50; ++i) bytes += frame(1, "chunk-" + std::to_string(i));
  auto outcome = forward_output(bytes, false, true, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ProviderError::Kind::VornLibError);
  EXPECT_TRUE(*ended);
  // One stdout PUT in total shows that no upload was tried after the refusal, although 50 frames
  // were read.
  EXPECT_EQ(server.requests("PUT", "/buckets/7/%23stdout").size(), 1u);
  EXPECT_TRUE(server.has_eof(kBucket, "#stdout"));
  EXPECT_TRUE(server.has_eof(kBucket, "#stderr"));
}

class StdinTest : public ForwardingTest {
 protected:
  // Spawns the stdin forwarder with a recording writer and a wait body that ends only when stop is
  // set.
  base::JoinHandle<base::Result<void, ProviderError>> start(bool half_close) {
    auto task =
        forward_container_stdin(session(), kBucket, std::make_unique<RecordingWriter>(writes),
                                std::make_unique<StopReader>(stop), half_close);
    return base::spawn(run_time.executor(), std::move(task));
  }
  std::string written() {
    std::lock_guard lock(writes->mutex);
    return writes->written;
  }
  bool shut_down() {
    std::lock_guard lock(writes->mutex);
    return writes->shut_down;
  }

  std::shared_ptr<WriterLog> writes = std::make_shared<WriterLog>();
  std::shared_ptr<base::Event> stop = std::make_shared<base::Event>();
};

// With half-close enabled, an already complete #stdin key is copied and then the writer is shut
// down. No end mark is put, since the key had already ended.
TEST_F(StdinTest, CompleteInputIsHalfClosedOnlyWhereThatEndsTheInput) {
  server.put_file(kBucket, "#stdin", "hello input");
  auto half = start(true);
  auto outcome = half.join_blocking().value();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(written(), "hello input");
  EXPECT_TRUE(shut_down());
  EXPECT_TRUE(server.requests("PUT", "/buckets/7/%23stdin/eof").empty());

  // Without that, the input stays open, unwritten, until the container has stopped.
  writes = std::make_shared<WriterLog>();
  auto open = start(false);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until all 11 bytes of "hello input" arrive, with a 10-second limit.
  while (written().size() < 11 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(written(), "hello input");
  // The pause gives a task that wrongly ended early time to finish, before it is checked as still
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(open.is_finished());
  EXPECT_FALSE(shut_down());
  // Ending the wait body lets the task finish with success, still without shutting down the
  // writer.
  stop->set();
  EXPECT_TRUE(open.join_blocking().value());
  EXPECT_FALSE(shut_down());
  EXPECT_TRUE(server.requests("PUT", "/buckets/7/%23stdin/eof").empty());
  EXPECT_THAT(log->messages(), ::testing::Contains("STDIN finished with: Ok(())"));
}

// The key is open and holds only "part", so the copy is still waiting when the container stops.
// The stop ends the copy and shuts down the writer, and the task puts one end mark on #stdin.
TEST_F(StdinTest, AStoppedContainerEndsTheCopyAndMarksStdinEnded) {
  server.open_key(kBucket, "#stdin");
  server.put_piece(kBucket, "#stdin", "part");
  auto running = start(true);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written() != "part" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop->set();
  EXPECT_TRUE(running.join_blocking().value());
  EXPECT_EQ(written(), "part");
  EXPECT_TRUE(shut_down());
  EXPECT_EQ(server.requests("PUT", "/buckets/7/%23stdin/eof").size(), 1u);
}

TEST_F(StdinTest, StdinThatCannotBeOpenedEndsSilently) {
  // A 404 on reading #stdin gives an error outcome. Neither the writer shutdown nor the end mark
  // happens.
  server.on("GET", "/buckets/7/%23stdin").reply(test_support::Reply::text(404, "no such key"));
  auto outcome = start(true).join_blocking().value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ProviderError::Kind::VornLibError);
  EXPECT_FALSE(shut_down());
  EXPECT_TRUE(server.requests("PUT", "/buckets/7/%23stdin/eof").empty());
}

}  // namespace
}  // namespace provider::engine::docker::container

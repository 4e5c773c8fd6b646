// The two forwarders against the fake server's buckets, with the container's side in
// memory: which key each frame reaches, the end marks, the rest of the output still read
// after a failed upload, when the input end is half-closed, and what the server's faults
// do to the job's keys: every byte in order with one end mark after it, or a failure that
// names the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/debug.h"
#include "base/log.h"
#include "base/run_time.h"
#include "base/task.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/output_forwarding.h"
#include "execution/streams/stdin_forwarding.h"
#include "test_support/fake_server.h"
#include "test_support/log_wait.h"

namespace provider::execution {
namespace {

namespace asio = boost::asio;
constexpr std::uint64_t kBucket = 7;
constexpr const char* kStream = "Output stream of container 'c1'";

std::string frame(char kind, std::string_view payload) {
  std::string out{kind, 0, 0, 0};
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(payload);
  return out;
}

// The container's output, in reads of at most `piece` bytes; remembers whether the end
// was reached. With `fail_at`, the read at that offset fails instead.
class MemoryReader final : public engine::ByteReader {
 public:
  MemoryReader(std::string data, std::size_t piece, std::shared_ptr<std::atomic<bool>> ended,
               std::optional<std::size_t> fail_at = std::nullopt)
      : data_(std::move(data)), piece_(piece), ended_(std::move(ended)), fail_at_(fail_at) {}
  asio::awaitable<base::Result<std::size_t, engine::EngineError>> read_some(
      std::span<char> out) override {
    if (fail_at_ && at_ >= *fail_at_) {
      co_return engine::EngineError::io("attach",
                                        std::make_error_code(std::errc::connection_reset));
    }
    std::size_t n = std::min({out.size(), piece_, data_.size() - at_});
    if (fail_at_) n = std::min(n, *fail_at_ - at_);
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    if (n == 0) *ended_ = true;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::optional<std::size_t> fail_at_;
};

// The container "stops" when the event is set.
asio::awaitable<void> stops_on(std::shared_ptr<base::Event> stop) { co_await stop->wait(); }

struct WriterLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::string written;
  bool shut_down = false;

  // Waits until what was written is `expected`; the limit only bounds a broken test.
  bool wait_written(const std::string& expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return written == expected; });
  }
};

class RecordingWriter final : public engine::ByteWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
  asio::awaitable<base::Result<std::size_t, std::error_code>> write_some(
      std::span<const char> data) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->written.append(data.data(), data.size());
    }
    log_->changed.notify_all();
    co_return data.size();
  }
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
    log = std::make_shared<test_support::WaitingCapture>();
    previous = base::log::set_sink(log);
  }
  void TearDown() override {
    run_time.shutdown();
    base::log::set_sink(previous);
  }
  vornlib::ApiSession session() {
    return {vornlib::ApiClient(run_time.executor(), server.base_url()), "token-1"};
  }
  std::vector<std::string> bucket_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path.rfind("/buckets/", 0) == 0) out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  base::Result<void, ProviderError> forward_output(
      std::string bytes, bool tty, bool out, bool err,
      std::optional<std::size_t> fail_at = std::nullopt,
      std::size_t max_frame_size = engine::kDefaultMaxFrameSize, std::uint64_t bucket = kBucket) {
    auto reader = std::make_unique<MemoryReader>(std::move(bytes), 5, ended, fail_at);
    engine::FrameReader frames(std::move(reader), tty, max_frame_size);
    auto task = forward_output_streams(std::move(frames), kStream,
                                       JobBucket(session(), bucket, delivery), out, err);
    return base::spawn(run_time.executor(), std::move(task)).join_blocking().value();
  }
  bool logged(base::log::Level level, std::string_view text) const {
    for (const auto& m : log->messages(level)) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Deliveries that wait milliseconds and give up after a second.
  static vornlib::DeliverySettings quick() {
    vornlib::DeliverySettings d;
    d.first_delay = std::chrono::milliseconds(1);
    d.max_delay = std::chrono::milliseconds(5);
    d.give_up_after = std::chrono::seconds(1);
    return d;
  }

  test_support::FakeServer server;
  std::shared_ptr<test_support::WaitingCapture> log;
  std::shared_ptr<base::log::Sink> previous;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  vornlib::DeliverySettings delivery = quick();
  base::RunTime run_time{2};
};

// Thirty frames taking turns between the two keys, and what each key should then hold.
struct Output {
  std::string frames, out, err;
};
Output interleaved() {
  Output o;
  for (int i = 0; i < 15; ++i) {
    std::string out = "out-" + std::to_string(i) + "\n", err = "err-" + std::to_string(i) + "\n";
    o.frames += frame(1, out) + frame(2, err);
    o.out += out;
    o.err += err;
  }
  return o;
}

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

TEST_F(ForwardingTest, OnlyTheServedKeysAndConsoleFramesToStdout) {
  auto outcome = forward_output(frame(1, "o") + frame(2, "e"), false, false, true);
  EXPECT_TRUE(outcome);
  EXPECT_THAT(bucket_requests(),
              ::testing::ElementsAre("PUT /buckets/7/%23stderr", "PUT /buckets/7/%23stderr/eof"));
  server.clear_requests();
  outcome = forward_output("raw terminal bytes", true, true, false);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(server.content(kBucket, "#stdout"), "raw terminal bytes");
  EXPECT_THAT(bucket_requests(),
              ::testing::Each(::testing::StartsWith("PUT /buckets/7/%23stdout")));
}

// An upload that is refused, or that fails until the delivery gives up, ends the uploads,
// but the output is still read to its end (a container whose output nobody reads
// blocks), both keys are still marked, and the failure names the key.
TEST_F(ForwardingTest, AfterAFailedUploadTheRestIsReadAndDropped) {
  // Long enough that a loaded machine still makes a second try before the delivery gives up.
  delivery.give_up_after = std::chrono::seconds(1);
  for (int status : {413, 500}) {
    SCOPED_TRACE(status);
    server.clear_requests();
    server.on("PUT", "/buckets/7/%23stdout").reply(test_support::Reply::text(status, "full"));
    std::string bytes;
    for (int i = 0; i < 50; ++i) bytes += frame(1, "chunk-" + std::to_string(i));
    auto outcome = forward_output(bytes, false, true, true);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(loses_job_data(outcome.error()));
    EXPECT_THAT(outcome.error().display(),
                ::testing::StartsWith("JobExecutionError: Data for '#stdout' not delivered: "
                                      "\"Failed to put job file data: full\": " +
                                      std::to_string(status)));
    EXPECT_TRUE(*ended);
    auto tries = server.requests("PUT", "/buckets/7/%23stdout").size();
    if (status == 413) {
      EXPECT_EQ(tries, 1u);
    } else {
      EXPECT_GT(tries, 1u);
    }
    EXPECT_TRUE(server.has_eof(kBucket, "#stdout"));
    EXPECT_TRUE(server.has_eof(kBucket, "#stderr"));
    EXPECT_TRUE(logged(base::log::Level::Error, "Data for '#stdout' not delivered: "));
  }
}

// The engine's stream failing before its end leaves the keys with less than the container
// wrote: the forwarding fails naming the stream and the error, what came before it is
// delivered, the rest is read and dropped where the stream can still be read, and both
// keys are marked ended.
TEST_F(ForwardingTest, AStreamThatFailsBeforeItsEndFailsTheForwarding) {
  struct Case {
    const char* name;
    std::string after;  // what follows the good frames
    std::optional<std::size_t> fail_at;
    std::string error;
    bool read_to_its_end;
  };
  const std::string good = frame(1, "out-1\n") + frame(2, "err-1\n");
  std::string oversized = frame(1, "");
  oversized.replace(4, 4, "\x00\x01\x00\x01", 4);  // 65537 bytes
  const std::string later = frame(1, "later\n") + std::string(1000, 'x');
  const std::vector<Case> cases = {
      {"cut inside a header", frame(1, "late").substr(0, 6), std::nullopt,
       "Invalid reply from the Docker Engine: the stream ended inside a frame header (6 of 8 "
       "bytes)",
       true},
      {"cut inside a payload", frame(1, "late").substr(0, 10), std::nullopt,
       "Invalid reply from the Docker Engine: the stream ended inside a frame (2 of 4 bytes)",
       true},
      {"a frame over the bound", oversized + later, std::nullopt,
       "Invalid reply from the Docker Engine: a frame header announces 65537 bytes, more than "
       "the 65536 an output frame may have",
       true},
      {"an unknown kind", frame(5, "?") + later, std::nullopt,
       "Invalid reply from the Docker Engine: unknown stream kind 5 in a frame header", true},
      {"the engine's own error", frame(3, "exec died") + later, std::nullopt,
       "Docker stream error: exec died", true},
      {"a failed read", later, good.size() + 3,
       "Error in the connection to the Docker Engine: Connection reset by peer", false},
  };
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    log->clear();
    *ended = false;
    auto outcome =
        forward_output(good + c.after, false, true, true, c.fail_at, 64 * 1024, ++bucket);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(loses_job_data(outcome.error()));
    const std::string text = std::string(kStream) + " failed before its end: " + c.error;
    EXPECT_EQ(outcome.error().display(), "JobExecutionError: " + text);
    EXPECT_THAT(server.pieces(bucket, "#stdout"), ::testing::ElementsAre("out-1\n"));
    EXPECT_THAT(server.pieces(bucket, "#stderr"), ::testing::ElementsAre("err-1\n"));
    EXPECT_EQ(*ended, c.read_to_its_end);
    const std::string keys = "PUT /buckets/" + std::to_string(bucket) + "/%23";
    EXPECT_THAT(bucket_requests(),
                ::testing::ElementsAre(keys + "stdout", keys + "stderr", keys + "stdout/eof",
                                       keys + "stderr/eof"));
    EXPECT_THAT(log->messages(base::log::Level::Error), ::testing::Contains(text));
    EXPECT_THAT(log->messages(base::log::Level::Info),
                ::testing::Contains("STDOUT & STDERR finished with: Err(JobExecutionError(" +
                                    base::debug_text(text) + "))"));
  }

  // After a piece that failed, the first failure stays the outcome; the stream's is logged.
  server.clear_requests();
  log->clear();
  server.on("PUT", "/buckets/7/%23stdout").reply(test_support::Reply::text(413, "full"));
  auto outcome = forward_output(good + frame(5, "?"), false, true, true);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().display(),
              ::testing::StartsWith("JobExecutionError: Data for '#stdout' not delivered: "));
  EXPECT_TRUE(logged(base::log::Level::Error, " failed before its end: "));
}

// Server errors and a server that is down delay the output; none of it is lost.
TEST_F(ForwardingTest, ServerErrorsAndOutagesOnlyDelayTheOutput) {
  struct Case {
    const char* name;
    std::function<void(test_support::FakeServer&)> fault;
    bool outage = false;
  };
  const std::vector<Case> cases = {
      {"a 500 to the fourth piece of stdout",
       [](auto& s) { s.faults("PUT", "/buckets/*/%23stdout").pass(3).status(500); }},
      {"five 500s to the pieces of both keys",
       [](auto& s) { s.faults("PUT", "/buckets/*/*").pass(2).status(500, 5); }},
      {"two 503s to an end mark",
       [](auto& s) { s.faults("PUT", "/buckets/*/%23stderr/eof").status(503, 2); }},
      {"the server down when the output begins", [](auto& s) { s.go_down(); }, true},
  };
  delivery.give_up_after = std::chrono::seconds(20);
  std::uint64_t bucket = kBucket;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeServer fresh;
    c.fault(fresh);
    auto output = interleaved();
    auto reader = std::make_unique<MemoryReader>(output.frames, 7, ended);
    engine::FrameReader frames(std::move(reader), false);
    vornlib::ApiSession s{vornlib::ApiClient(run_time.executor(), fresh.base_url()), "token-1"};
    auto task = forward_output_streams(std::move(frames), kStream, JobBucket(s, ++bucket, delivery),
                                       true, true);
    std::thread restart;
    if (c.outage) {
      // Down until a delivery has met the outage: a try again logged in this case.
      const std::size_t before = log->messages().size();
      restart = std::thread([this, &fresh, before] {
        EXPECT_TRUE(log->wait_until([before](const std::vector<std::string>& messages) {
          return std::any_of(
              messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(),
              [](const std::string& m) { return m.starts_with("Delivery to '#std"); });
        }));
        fresh.come_back();
      });
    }
    auto outcome = base::spawn(run_time.executor(), std::move(task)).join_blocking().value();
    if (restart.joinable()) restart.join();
    EXPECT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(fresh.whole_key_mismatch(bucket, "#stdout", output.out), "");
    EXPECT_EQ(fresh.whole_key_mismatch(bucket, "#stderr", output.err), "");
    auto all = fresh.requests();
    auto faulted = std::count_if(all.begin(), all.end(), [](auto& r) { return !r.fault.empty(); });
    EXPECT_TRUE(c.outage || faulted > 0);
  }
  EXPECT_TRUE(logged(base::log::Level::Warn, "Delivery to '#stdout' failed, trying again in "));
}

// A piece that went out whole and got no answer may have been appended: it is not sent
// again, and the forwarding fails naming the key, with nothing of it doubled.
TEST_F(ForwardingTest, APieceThatMayHaveArrivedFailsTheForwarding) {
  server.faults("PUT", "/buckets/7/%23stdout").pass(2).close_after_body();
  auto output = interleaved();
  auto outcome = forward_output(output.frames, false, true, true);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(loses_job_data(outcome.error()));
  EXPECT_THAT(outcome.error().display(),
              ::testing::StartsWith("JobExecutionError: Data for '#stdout' not delivered: "
                                    "error sending request for url ("));
  EXPECT_EQ(server.content(kBucket, "#stdout"), "out-0\nout-1\nout-2\n");
  EXPECT_EQ(server.requests("PUT", "/buckets/7/%23stdout").size(), 3u);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(server.has_eof(kBucket, "#stdout"));
  EXPECT_TRUE(server.has_eof(kBucket, "#stderr"));
  EXPECT_TRUE(logged(base::log::Level::Error, "Data for '#stdout' not delivered: "));
}

// The same for an end mark: the forwarding fails naming the key, as the Part's failed
// mark does (the next mark is not tried, no INFO line).
TEST_F(ForwardingTest, AnEndMarkThatMayHaveArrivedFailsTheForwarding) {
  server.faults("PUT", "/buckets/7/%23stdout/eof").close_after_body();
  auto output = interleaved();
  auto outcome = forward_output(output.frames, false, true, true);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(loses_job_data(outcome.error()));
  EXPECT_THAT(outcome.error().display(),
              ::testing::StartsWith("JobExecutionError: EOF for '#stdout' not delivered: "));
  EXPECT_EQ(server.whole_key_mismatch(kBucket, "#stdout", output.out), "");
  EXPECT_EQ(server.requests("PUT", "/buckets/7/%23stdout/eof").size(), 1u);
  EXPECT_FALSE(server.has_eof(kBucket, "#stderr"));
  EXPECT_FALSE(logged(base::log::Level::Info, "STDOUT & STDERR finished with: "));
}

class StdinTest : public ForwardingTest {
 protected:
  base::JoinHandle<base::Result<void, ProviderError>> start(bool half_close) {
    // No write fails here: the engine, which would time a stop, is never asked.
    auto docker = engine::Client::make(run_time.executor(), engine::Settings{}).value();
    auto task = forward_container_stdin(JobBucket(session(), kBucket, delivery),
                                        std::make_unique<RecordingWriter>(writes),
                                        StopWatch::watching(run_time.executor(), stops_on(stop)),
                                        half_close, nullptr, docker, "c1");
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
  EXPECT_TRUE(writes->wait_written("hello input")) << written();
  // Past the end of "#stdin" a right forwarder does nothing at all until the container
  // stops, so no event can show that it got there: this span gives one that wrongly acts
  // on the end the time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(open.is_finished());
  EXPECT_FALSE(shut_down());
  stop->set();
  EXPECT_TRUE(open.join_blocking().value());
  EXPECT_FALSE(shut_down());
  EXPECT_TRUE(server.requests("PUT", "/buckets/7/%23stdin/eof").empty());
  EXPECT_THAT(log->messages(), ::testing::Contains("STDIN finished with: Ok(())"));
}

TEST_F(StdinTest, AStoppedContainerEndsTheCopyAndMarksStdinEnded) {
  server.open_key(kBucket, "#stdin");
  server.put_piece(kBucket, "#stdin", "part");
  auto running = start(true);
  EXPECT_TRUE(writes->wait_written("part")) << written();
  stop->set();
  EXPECT_TRUE(running.join_blocking().value());
  EXPECT_EQ(written(), "part");
  EXPECT_TRUE(shut_down());
  EXPECT_EQ(server.requests("PUT", "/buckets/7/%23stdin/eof").size(), 1u);
}

TEST_F(StdinTest, StdinThatCannotBeOpenedFailsTheForwarding) {
  server.on("GET", "/buckets/7/%23stdin").reply(test_support::Reply::text(404, "no such key"));
  auto outcome = start(true).join_blocking().value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ProviderError::Kind::VornLibError);
  EXPECT_FALSE(shut_down());
  EXPECT_TRUE(server.requests("PUT", "/buckets/7/%23stdin/eof").empty());
}

// "#stdin" that breaks off before its end leaves the container on part of its input: the
// forwarding fails naming the key, and "#stdin" is marked ended.
TEST_F(StdinTest, StdinBrokenOffFailsTheForwarding) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += std::to_string(i) + "\n";
  server.put_file(kBucket, "#stdin", input);
  server.break_stream_after(kBucket, "#stdin", 3000);
  server.faults("PUT", "/buckets/7/%23stdin/eof").status(503);
  auto outcome = start(true).join_blocking().value();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(loses_job_data(outcome.error()));
  EXPECT_THAT(outcome.error().display(),
              ::testing::StartsWith("JobExecutionError: '#stdin' broke off before its end: "));
  EXPECT_EQ(written(), input.substr(0, 3000));
  EXPECT_TRUE(shut_down());
  EXPECT_EQ(server.accepted("PUT", "/buckets/7/%23stdin/eof").size(), 1u);
  EXPECT_TRUE(logged(base::log::Level::Error, "'#stdin' broke off before its end: "));
}

}  // namespace
}  // namespace provider::execution

// Streams that end before the output does, from a fake engine, through the whole command
// task, on the test's clock: a container's attach stream's end is its output's end only
// where the engine shows it (its stop timed no later, its log's last entries as
// forwarded); a cut is mended from the container's log, each reading resumed where the
// last one ended, or fails naming the stream where the log's settings cannot show it
// whole; a forwarding task that fails fails the command. Also what the start attaches:
// nothing when nothing is to be attached, and what the creation's labels say over the
// inspection's flags. (An exec's stream: exec/fake_engine_exec_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/walled.h"
#include "cut_task_fixture.h"

namespace provider::execution::testing {
namespace {

using std::chrono::milliseconds;
using test_support::engine_frame;
using test_support::engine_write;
using test_support::EngineReply;
using test_support::EngineRequest;
using vornlib::messages::DockerCommand;
using WallTime = base::Clock::WallTime;

// The engine's zero time, a container's "FinishedAt" before it stopped.
constexpr const char* kNoTime = "0001-01-01T00:00:00Z";

// RFC 3339 to the nanosecond, as the Docker Engine times log entries and stops.
std::string rfc3339(WallTime time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(since_epoch / 1'000'000'000);
  long nanos = static_cast<long>(since_epoch % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  return text;
}

// A log's since= ("seconds.nanoseconds").
WallTime read_since(const std::string& text) {
  const auto dot = text.find('.');
  std::chrono::nanoseconds at = std::chrono::seconds(std::stoll(text.substr(0, dot)));
  if (dot != std::string::npos) {
    std::string nanos = text.substr(dot + 1);
    nanos.resize(9, '0');
    at += std::chrono::nanoseconds(std::stoll(nanos));
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(at));
}

// One entry of a container's output and log: its stream (1 stdout, 2 stderr; a
// terminal's is 1), when the engine logged it, its bytes.
struct Entry {
  int stream = 1;
  WallTime time;
  std::string bytes;
};
using Entries = std::vector<Entry>;

// `lines` lines on each stream, "out-{i}\n" and "err-{i}\n", the i-th of each logged at
// `start` + `first` + i × `step` (the error's a microsecond later).
Entries output_lines(WallTime start, int lines, milliseconds first = milliseconds(-4000),
                     milliseconds step = milliseconds(10)) {
  Entries entries;
  for (int i = 0; i < lines; ++i) {
    const WallTime at = start + first + i * step;
    entries.push_back({1, at, "out-" + std::to_string(i) + "\n"});
    entries.push_back({2, at + std::chrono::microseconds(1), "err-" + std::to_string(i) + "\n"});
  }
  return entries;
}

// The first `count` entries as the attach stream's frames (raw bytes with a terminal).
std::string frames_of(const Entries& entries, std::size_t count, bool tty = false) {
  std::string frames;
  for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
    frames += tty ? entries[i].bytes : engine_frame(entries[i].stream, entries[i].bytes);
  }
  return frames;
}
std::string frames_of(const Entries& entries) { return frames_of(entries, entries.size()); }

std::string stream_of(const Entries& entries, int stream) {
  std::string bytes;
  for (const auto& e : entries) {
    if (e.stream == stream) bytes += e.bytes;
  }
  return bytes;
}

// The fake container's engine side, shared with the fake engine's threads: its
// inspection, its stop, and its log as it is at each request.
struct FakeContainer {
  std::mutex mutex;
  std::string state = "created";
  std::string config = R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":true})";
  std::string log_config = R"({"Type":"json-file","Config":{}})";
  std::string finished_at = kNoTime;
  // Podman's own inspection's log settings, where Podman answers.
  std::optional<std::string> libpod_log_config;
  bool tty = false;
  // What the log holds when it is read.
  std::function<Entries()> log;
  std::shared_ptr<Gate> stopped = std::make_shared<Gate>();
  // The bytes of the entries the log gave.
  std::uint64_t served = 0;
};

class CutOutputTest : public CutTaskFixture {
 protected:
  CutOutputTest() : CutTaskFixture("vorn-cut-output") {}
  void SetUp() override {
    CutTaskFixture::SetUp();
    start_ = clock.wall_now();
    route(container_);
  }
  void TearDown() override {
    container_->stopped->open();
    CutTaskFixture::TearDown();
  }

  // The container's routes: its inspection, the start, the waits (whose record comes once
  // it has stopped, and only then), its log, Podman's own inspection.
  void route(std::shared_ptr<FakeContainer> c) {
    // Unless told otherwise the log holds every entry logged by the test's clock's now.
    c->log = [this] { return logged_by_now(); };
    fake.on("GET", "/containers/c1/json", [c](const EngineRequest&) {
      std::lock_guard lock(c->mutex);
      return EngineReply::json(200, R"({"Id":"c1","State":{"Status":")" + c->state +
                                        R"(","FinishedAt":")" + c->finished_at + R"("},"Config":)" +
                                        c->config + R"(,"HostConfig":{"LogConfig":)" +
                                        c->log_config + "}}");
    });
    fake.on("GET", "/libpod/containers/c1/json", [c](const EngineRequest&) {
      std::lock_guard lock(c->mutex);
      if (!c->libpod_log_config) return EngineReply::error(404, "page not found");
      return EngineReply::json(200,
                               R"({"HostConfig":{"LogConfig":)" + *c->libpod_log_config + "}}");
    });
    fake.on("POST", "/containers/c1/start", EngineReply::empty(204));
    fake.on("POST", "/containers/c1/wait", [stop = c->stopped](const EngineRequest&) {
      auto reply = EngineReply::chunked_reply(200, {});
      reply.more = [stop, sent = false]() mutable -> std::optional<std::string> {
        if (sent || !stop->wait()) return std::nullopt;
        sent = true;
        return std::string(R"({"StatusCode":0,"Error":null})") + "\n";
      };
      return reply;
    });
    fake.on("GET", "/containers/c1/logs", [c](const EngineRequest& r) { return log_reply(*c, r); });
    // Its process, until it has stopped.
    fake.on("GET", "/containers/c1/top", [c](const EngineRequest&) {
      if (c->stopped->is_open()) return EngineReply::error(409, "container c1 is not running");
      return EngineReply::json(
          200, R"({"Titles":["UID","PID","PPID","CMD"],"Processes":[["root","4242","1","sh"]]})");
    });
  }

  // The log as the engine gives it: the streams asked for, from since= on, the last
  // tail= entries, each behind its time with timestamps=true.
  static EngineReply log_reply(FakeContainer& c, const EngineRequest& r) {
    std::lock_guard lock(c.mutex);
    EXPECT_NE(r.query_value("follow"), "true");  // a followed log may drop lines
    const Entries held = c.log();
    const bool timestamps = r.query_value("timestamps") == "true";
    std::optional<WallTime> since;
    if (auto text = r.query_value("since")) since = read_since(*text);
    Entries picked;
    for (const auto& e : held) {
      const bool asked = r.query_value(e.stream == 2 ? "stderr" : "stdout") == "true";
      if (asked && (!since || e.time >= *since)) picked.push_back(e);
    }
    if (auto tail = r.query_value("tail"); tail && *tail != "all") {
      const auto n = std::min<std::size_t>(std::stoul(*tail), picked.size());
      picked.erase(picked.begin(), picked.end() - static_cast<std::ptrdiff_t>(n));
    }
    std::string body;
    for (const auto& e : picked) {
      const std::string entry = (timestamps ? rfc3339(e.time) + " " : "") + e.bytes;
      body += c.tty ? entry : engine_frame(e.stream, entry);
      c.served += e.bytes.size();
    }
    auto reply = EngineReply::chunked_reply(200, {});
    if (!body.empty()) reply.chunks.push_back(std::move(body));
    return reply;
  }

  Entries logged_by_now() const {
    Entries logged;
    for (const auto& e : written_) {
      if (e.time <= clock.wall_now()) logged.push_back(e);
    }
    return logged;
  }

  // A container anew, on the Docker Engine, for a next run of the test's.
  void run_anew() {
    container_->stopped->open();
    container_ = std::make_shared<FakeContainer>();
    route(container_);
    fake.clear_head_lines();
    clear_records();
  }
  FakeContainer& container() { return *container_; }
  // Podman answers, its own inspection giving the log's settings as `log_config`.
  void podman_logs(std::string log_config) {
    as_podman();
    std::lock_guard lock(container_->mutex);
    container_->libpod_log_config = std::move(log_config);
  }
  void set(std::string FakeContainer::*field, std::string value) {
    std::lock_guard lock(container_->mutex);
    (*container_).*field = std::move(value);
  }
  // The container takes input (closed once: `once`), beside its output.
  void takes_input(bool once) {
    set(&FakeContainer::config,
        std::string(R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,)") +
            R"("OpenStdin":true,"StdinOnce":)" + (once ? "true" : "false") + "}");
  }
  // The container writes `entries` (the log holds them as the clock reaches their times).
  void writes(Entries entries) { written_ = std::move(entries); }
  // A time of the container's, `after` the clock's start, as its inspection gives it.
  std::string at(milliseconds after) const { return rfc3339(start_ + after); }
  // The container stops, its inspection timing the stop `finished_at`.
  void stop_at(std::string finished_at) { stop(*container_, std::move(finished_at)); }
  static void stop(FakeContainer& c, std::string finished_at) {
    {
      std::lock_guard lock(c.mutex);
      c.finished_at = std::move(finished_at);
    }
    c.stopped->open();
  }
  // The attach stream: `bytes`, then (`finished_at`: the container stops, and) its end.
  void attach_gives(std::string bytes, std::optional<std::string> finished_at = std::nullopt) {
    fake.on("POST", "/containers/c1/attach",
            EngineReply::taken_over([c = container_, bytes, finished_at](int fd) {
              (void)engine_write(fd, kHijackedHead + bytes);
              if (finished_at) stop(*c, *finished_at);
            }));
  }

  // The container's waits on the test's clock.
  CommandTaskSettings settings() const {
    auto s = CutTaskFixture::settings();
    s.engine.streams.clock = const_cast<base::VirtualClock*>(&clock);
    return s;
  }
  json::Value run(DockerCommand command) {
    auto outcome = run_task(task(std::move(command)), settings());
    EXPECT_TRUE(outcome) << outcome.error().display();
    return result_of();
  }
  json::Value start() { return run(DockerCommand{DockerCommand::StartContainer{"c1", false}}); }
  // A start on a thread of its own, so that the test can move its clock. Left before its
  // end (a test that failed on the way), it lets the container stop and time pass until
  // the command has ended.
  class Started {
   public:
    Started(std::future<json::Value> result, std::shared_ptr<FakeContainer> container,
            base::VirtualClock& clock)
        : result_(std::move(result)), container_(std::move(container)), clock_(clock) {}
    Started(Started&&) = default;
    ~Started() {
      if (!result_.valid()) return;
      container_->stopped->open();
      while (result_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        clock_.advance(std::chrono::minutes(1));
      }
    }
    json::Value get() { return result_.get(); }

   private:
    std::future<json::Value> result_;
    std::shared_ptr<FakeContainer> container_;
    base::VirtualClock& clock_;
  };
  // A start in bucket `bucket`.
  Started start_in(std::uint64_t bucket) {
    auto ran = std::async(std::launch::async, [this, bucket] {
      auto t = task(DockerCommand{DockerCommand::StartContainer{"c1", false}});
      t.bucket_id = bucket;
      auto outcome = run_task(std::move(t), settings());
      EXPECT_TRUE(outcome);
      return result_of();
    });
    return Started(std::move(ran), container_, clock);
  }

  // The stream has ended while the process runs on: the wait for the stop passes
  // (`first_log_pause`), the log is read; once its `readings`-th reading has been asked
  // and the forwarding pauses again, the container stops.
  void runs_on_then_stops(std::size_t readings) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(StreamSettings{}.first_log_pause);
    ASSERT_TRUE(fake.wait_for("GET", "/containers/c1/logs", readings - 1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop_at(at(milliseconds(6000)));
  }

  // The readings of the log: not of its last entries only.
  std::vector<EngineRequest> log_readings() const {
    std::vector<EngineRequest> readings;
    for (auto& r : fake.requests("GET", "/containers/c1/logs")) {
      if (!r.query_value("tail")) readings.push_back(r);
    }
    return readings;
  }
  // The looks at the log's last entries (tail=), none of which reads it whole.
  std::vector<EngineRequest> log_looks() const {
    std::vector<EngineRequest> looks;
    for (auto& r : fake.requests("GET", "/containers/c1/logs")) {
      if (r.query_value("tail")) {
        EXPECT_NE(r.query_value("tail"), "all");
        looks.push_back(r);
      }
    }
    return looks;
  }
  std::uint64_t served() {
    std::lock_guard lock(container_->mutex);
    return container_->served;
  }
  // Whether the bucket holds exactly the entries' bytes, each stream to its key.
  void expect_whole(std::uint64_t bucket, const Entries& entries) {
    EXPECT_EQ(server.content(bucket, "#stdout"), stream_of(entries, 1));
    EXPECT_EQ(server.content(bucket, "#stderr"), stream_of(entries, 2));
  }

  // The clock's start: the stream's end, unless a test moves the clock before it.
  WallTime start_;
  Entries written_;

 private:
  std::shared_ptr<FakeContainer> container_ = std::make_shared<FakeContainer>();
};

// A stream that breaks off inside a frame after the container stopped: the stopped
// container's log, read once, gives each key the rest.
TEST_F(CutOutputTest, AStreamCutInsideAFrameIsMendedFromTheLog) {
  writes(output_lines(start_, 40));
  const std::string frames = frames_of(written_);
  attach_gives(frames.substr(0, frames.size() / 2 + 3), at(milliseconds(-1)));
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  expect_whole(kBucketId, written_);
  EXPECT_EQ(log_readings().size(), 1u);
  EXPECT_THAT(log->messages(base::log::Level::Warn),
              ::testing::Contains(::testing::StartsWith(
                  "Output stream of container 'c1' broke off: Invalid reply from the Docker "
                  "Engine: the stream ended inside a frame")));
  // The log's frames, a line each and arrived together, go out in one upload per key
  // after the attach's, which go one to a frame.
  for (const char* key : {"#stdout", "#stderr"}) {
    auto pieces = server.pieces(kBucketId, key);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(std::count(pieces.back().begin(), pieces.back().end(), '\n'),
              41 - static_cast<std::ptrdiff_t>(pieces.size()))
        << key;
  }
}

// A stream's end is its output's end only where the engine shows it: the container
// stopped no later than the stream ended, and its log's last entries end as the
// forwarded bytes do. Otherwise it was cut, and the stopped container's log gives the
// rest. A stop a millisecond later than the stream's end is later: no window of time
// stands in for the engine's word.
TEST_F(CutOutputTest, AnEndIsTheOutputsOnlyWhereTheEngineShowsIt) {
  struct Case {
    const char* name;
    // The entries forwarded before the stream's end, of 80.
    std::size_t forwarded;
    // When the inspection times the stop, after the stream's end (none: "FinishedAt" is
    // the zero time); with `stop_later` the stop comes after the stream's end.
    std::optional<milliseconds> stop;
    bool stop_later;
    // The WARN of the cut; empty: the end was the output's own.
    std::string cut;
  };
  const std::string runs = "Output stream of container 'c1' ended before container 'c1' stopped";
  const Case cases[] = {
      {"the stop before the end, the log's end as forwarded", 80, milliseconds(-1), false, ""},
      {"the stop a millisecond after the end", 40, milliseconds(1), true, runs},
      {"the stop 200 ms after the end", 40, milliseconds(200), true, runs},
      {"the stop 4 s after the end", 40, milliseconds(4000), true, runs},
      {"the stop before the end, the log going on past the forwarded", 76, milliseconds(-1), false,
       "Output stream of container 'c1' ended, and the log of container 'c1' ends otherwise"},
      {"a stop without a time", 80, std::nullopt, false,
       "Output stream of container 'c1' ended, and container 'c1' gives no time for its stop"},
  };
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    writes(output_lines(start_, 40));
    const std::string forwarded = frames_of(written_, c.forwarded);
    if (c.stop_later) {
      attach_gives(forwarded);
    } else {
      attach_gives(forwarded, c.stop ? at(*c.stop) : kNoTime);
    }
    auto started = start_in(++bucket);
    if (c.stop_later) {
      // The stream has ended, and the agent waits for the stop, which comes within
      // `first_log_pause`: no look at the container's processes.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      stop_at(at(*c.stop));
    }
    auto r = started.get();
    EXPECT_EQ(exit_code(r), 0) << sent_result();
    expect_whole(bucket, written_);
    if (c.cut.empty()) {
      EXPECT_TRUE(log_readings().empty());
      EXPECT_EQ(log_looks().size(), 1u);
      EXPECT_TRUE(log->messages(base::log::Level::Warn).empty());
    } else {
      // One reading, after the stop: from the start, without the entries' times.
      auto readings = log_readings();
      ASSERT_EQ(readings.size(), 1u);
      EXPECT_EQ(readings[0].query_value("timestamps"), std::nullopt);
      EXPECT_EQ(readings[0].query_value("since"), std::nullopt);
      EXPECT_THAT(log->messages(base::log::Level::Warn),
                  ::testing::Contains(c.cut + ": reading its output again"));
    }
    EXPECT_TRUE(fake.requests("GET", "/containers/c1/top").empty());
  }
}

// A cut at any distance from the output's end, the stop before the stream's end (a cut
// while the container stops) or after it: the log gives the rest, each byte once, and the
// one result is the container's.
TEST_F(CutOutputTest, ACutAtAnyDistanceFromTheEndIsMended) {
  std::uint64_t bucket = 100;
  for (std::size_t forwarded : {0u, 1u, 40u, 78u, 79u}) {
    for (milliseconds stop : {milliseconds(-1), milliseconds(1)}) {
      SCOPED_TRACE(std::to_string(forwarded) + " entries of 80, the stop " +
                   std::to_string(stop.count()) + " ms after the stream's end");
      run_anew();
      writes(output_lines(start_, 40));
      attach_gives(frames_of(written_, forwarded), at(stop));
      auto r = start_in(++bucket).get();
      EXPECT_EQ(exit_code(r), 0) << sent_result();
      expect_whole(bucket, written_);
      EXPECT_EQ(results().size(), 1u);
    }
  }
}

// Podman's look at the log's last entries joins a last line without its end to the line
// before it, and ends it ("out-2\n" and "partial" as "out-2partial\n"): still the output's
// end where the forwarded bytes end so, and still a cut where they lack the last line.
TEST_F(CutOutputTest, PodmansLookAtTheLogsEndIsReadAsItWritesIt) {
  struct Case {
    const char* name;
    std::size_t forwarded;
    bool cut;
  };
  const Case cases[] = {{"the whole output forwarded", 4, false}, {"its last line lost", 3, true}};
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    set(&FakeContainer::log_config, R"({"Type":"json-file","Config":null})");
    podman_logs(R"({"Type":"k8s-file","Size":"0B"})");
    set(&FakeContainer::config,
        R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":false})");
    Entries output;
    for (const char* line : {"out-0\n", "out-1\n", "out-2\n", "partial"}) {
      output.push_back({1, start_ - milliseconds(100), line});
    }
    writes(output);
    fake.on("GET", "/containers/c1/logs", [c = &container()](const EngineRequest& r) {
      if (r.query_value("tail")) {
        return EngineReply::chunked_reply(
            200, {engine_frame(1, "out-1\n") + engine_frame(1, "out-2partial\n")});
      }
      return log_reply(*c, r);
    });
    attach_gives(frames_of(written_, c.forwarded), at(milliseconds(-1)));
    auto r = start_in(++bucket).get();
    EXPECT_EQ(exit_code(r), 0) << sent_result();
    EXPECT_EQ(server.content(bucket, "#stdout"), stream_of(output, 1));
    EXPECT_EQ(fake.requests("GET", "/libpod/containers/c1/json").size(), 1u);
    EXPECT_EQ(log_readings().size(), c.cut ? 1u : 0u);
    EXPECT_EQ(log->messages(base::log::Level::Warn).empty(), !c.cut);
  }
}

// A stream that ends while the container's process runs on (it still runs when the stop
// has not come within `first_log_pause`): the log is read again at once, then after
// pauses doubling from `first_log_pause` while it runs, and as soon as it stops; each
// reading resumes where the last one ended (since= its last entry's time less
// `log_overlap`), so that the log serves about the output once, and nothing arrives
// twice. A reading that finds the log behind the stream (the engine writes it a moment
// later) places nothing: the next one begins at the start.
TEST_F(CutOutputTest, AStreamThatEndsWhileTheContainerRunsIsReadAgainWhereTheLastReadingEnded) {
  // 20 s of output, a line on each stream every 100 ms, from 150 ms before the cut.
  writes(output_lines(start_, 200, milliseconds(-150), milliseconds(100)));
  attach_gives(frames_of(written_, 2));
  container().log = [this, n = 0]() mutable { return ++n == 1 ? Entries() : logged_by_now(); };
  auto started = start_in(kBucketId);
  // The wait for the stop, 5 s; the pauses: 5 s after the first reading, 10 s after the
  // second, 20 s after the third, 5 s into which the container stops.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(5));
  const std::chrono::seconds pauses[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                         std::chrono::seconds(5)};
  for (std::size_t reading = 0; reading < 3; ++reading) {
    ASSERT_TRUE(fake.wait_for("GET", "/containers/c1/logs", reading));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(pauses[reading]);
  }
  stop_at(at(milliseconds(24'900)));
  auto r = started.get();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  expect_whole(kBucketId, written_);
  EXPECT_THAT(log->messages(base::log::Level::Warn),
              ::testing::Contains("Output stream of container 'c1' ended while the process of "
                                  "container 'c1' runs: reading its output again"));
  EXPECT_EQ(fake.requests("GET", "/containers/c1/top").size(), 1u);
  auto readings = log_readings();
  ASSERT_EQ(readings.size(), 4u);
  for (const auto& reading : readings) EXPECT_EQ(reading.query_value("timestamps"), "true");
  EXPECT_EQ(readings[0].query_value("since"), std::nullopt);
  EXPECT_EQ(readings[1].query_value("since"), std::nullopt);
  // Each later one from `log_overlap` before the earliest of the streams' last entries of
  // the one before (the second had the entries up to 10 s after the cut, the third all).
  const WallTime last_entries[] = {start_ + milliseconds(9950), start_ + milliseconds(19'750)};
  for (std::size_t i = 2; i < readings.size(); ++i) {
    auto since = readings[i].query_value("since");
    ASSERT_TRUE(since);
    EXPECT_EQ(read_since(*since), last_entries[i - 2] - StreamSettings{}.log_overlap) << i;
  }
  // About once: every reading from the log's start would serve it about twice and a half.
  const auto output = stream_of(written_, 1).size() + stream_of(written_, 2).size();
  EXPECT_LT(served(), output + output / 10);
}

// A list of no process of a container that runs is no answer (Podman gives one for a
// moment while processes come and go): it is asked again while the container shows
// running, and a stream that ended while the process runs on is read again while it runs,
// not only once it has stopped.
TEST_F(CutOutputTest, AProcessListOfNothingWhileTheContainerRunsIsAskedAgain) {
  podman_logs(R"({"Type":"k8s-file","Size":"0B"})");
  writes(output_lines(start_, 20, milliseconds(-150), milliseconds(100)));
  attach_gives(frames_of(written_, 2));
  fake.on("GET", "/containers/c1/top",
          [asked = std::make_shared<std::atomic<int>>(0)](const EngineRequest& r) {
            EXPECT_EQ(r.query_value("ps_args"), "hpid");
            if (asked->fetch_add(1) == 0) return EngineReply::json(200, "");
            return EngineReply::json(200, R"({"Titles":["HPID"],"Processes":[["4242"]]})");
          });
  auto started = start_in(kBucketId);
  ASSERT_TRUE(fake.wait_for("POST", "/containers/c1/start"));
  set(&FakeContainer::state, "running");
  // The wait for the stop; the pause before the list is asked again; the reading while it
  // runs, and the pause after it, into which the container stops.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(StreamSettings{}.first_log_pause);
  ASSERT_TRUE(fake.wait_for("GET", "/containers/c1/top"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(settings().engine.streams.first_retry);
  ASSERT_TRUE(fake.wait_for("GET", "/containers/c1/logs"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop_at(at(milliseconds(6000)));
  auto r = started.get();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  expect_whole(kBucketId, written_);
  EXPECT_EQ(fake.requests("GET", "/containers/c1/top").size(), 2u);
  EXPECT_THAT(log->messages(base::log::Level::Warn),
              ::testing::Contains("Output stream of container 'c1' ended while the process of "
                                  "container 'c1' runs: reading its output again"));
  EXPECT_EQ(log_readings().size(), 2u);
}

// A reading resumed must meet the last one's end: the entries before its last one's (and
// those at its time) are those taken before. A log that lost them (it rotated a file
// away) holds less; one whose bytes there are others differs.
TEST_F(CutOutputTest, AResumedReadingThatDoesNotMeetTheLastOnesEndFails) {
  struct Case {
    const char* name;
    std::function<Entries(const Entries&)> second;
    std::string failure;
  };
  const Case cases[] = {
      {"the last reading's entries are gone",
       [](const Entries& all) { return Entries(all.begin() + 20, all.end()); },
       "Output stream of container 'c1': the log of container 'c1' holds less than was "
       "forwarded"},
      {"the last reading's entries differ",
       [](const Entries& all) {
         Entries changed = all;
         changed[19].bytes = "ERR-9\n";  // the last reading's last entry
         return changed;
       },
       "Output stream of container 'c1': the log of container 'c1' differs from what was "
       "forwarded"},
  };
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    // 10 lines on each stream before the cut, 30 after.
    writes(output_lines(start_, 40, milliseconds(-950), milliseconds(100)));
    attach_gives(frames_of(written_, 4));
    container().log = [all = written_, second = c.second, n = 0]() mutable {
      return ++n == 1 ? Entries(all.begin(), all.begin() + 20) : second(all);
    };
    auto started = start_in(++bucket);
    // The first reading, then the stop: the second reading resumes.
    runs_on_then_stops(1);
    auto r = started.get();
    EXPECT_EQ(err(r), "JobExecutionError: " + c.failure);
    auto readings = log_readings();
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_TRUE(readings[1].query_value("since"));
    // What came before the failure is whole as far as it goes.
    const std::string before = stream_of(Entries(written_.begin(), written_.begin() + 20), 1);
    const std::string got = server.content(bucket, "#stdout");
    EXPECT_TRUE(got.starts_with(before) && stream_of(written_, 1).starts_with(got)) << got;
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }
}

// The log's settings, as the container's inspection gives them ("HostConfig"/"LogConfig";
// Podman's own inspection for its bound), say whether a cut can be mended: a log the
// engine does not read back, one that may drop entries, one cut down to nothing, one
// that may have rotated part of the output away, fails naming the stream, with a WARN
// naming the setting; one that keeps the whole output mends it. So do a container that
// ran before (its log holds more than this start's output) and a log the engine cannot
// read; and a reading from the log's start that holds less or other bytes fails.
TEST_F(CutOutputTest, TheLogsSettingsSayWhetherACutCanBeMended) {
  struct Case {
    const char* name;
    std::string log_config;
    std::optional<std::string> libpod = std::nullopt;
    // The failure after the cut's text; empty: mended.
    std::string failure = "";
    // The WARN's setting, for a failure that names one.
    std::string setting = "";
    std::string state = "created";
    std::function<Entries(const Entries&)> log = nullptr;
    std::optional<EngineReply> logs = std::nullopt;
  };
  const std::string cannot = ", and its output cannot be read again: the log of container 'c1' ";
  const Case cases[] = {
      {"json-file", R"({"Type":"json-file","Config":{}})"},
      {"json-file with three files of 64 KiB", R"({"Type":"json-file","Config":)"
                                               R"({"max-file":"3","max-size":"64k"}})"},
      {"local, with its five files of 20 MiB", R"({"Type":"local","Config":{}})"},
      {"Podman's k8s-file without a bound", R"({"Type":"json-file","Config":null})",
       R"({"Type":"k8s-file","Size":"0B"})"},
      {"log driver none", R"({"Type":"none","Config":{}})", std::nullopt,
       cannot + "(log driver 'none') does not keep all of it", "log driver 'none'"},
      {"journald", R"({"Type":"journald","Config":{}})", std::nullopt,
       cannot + "(log driver 'journald') does not keep all of it", "log driver 'journald'"},
      {"json-file, mode non-blocking",
       R"({"Type":"json-file","Config":{"mode":"non-blocking","max-buffer-size":"4m"}})",
       std::nullopt, cannot + "(log driver 'json-file', mode non-blocking) does not keep all of it",
       "log driver 'json-file', mode non-blocking"},
      {"json-file, one file", R"({"Type":"json-file","Config":{"max-file":"1","max-size":"10m"}})",
       std::nullopt,
       cannot + "(log driver 'json-file', max-size 10m, max-file 1) may have dropped part of it",
       "log driver 'json-file', max-size 10m, max-file 1"},
      {"local, two files of 1 KiB, filled",
       R"({"Type":"local","Config":{"max-file":"2","max-size":"1k","compress":"false"}})",
       std::nullopt,
       cannot + "(log driver 'local', max-size 1k, max-file 2) may have dropped part of it",
       "log driver 'local', max-size 1k, max-file 2"},
      {"json-file with three files, its start rotated away",
       R"({"Type":"json-file","Config":{"max-file":"3","max-size":"1m"}})", std::nullopt,
       cannot + "(log driver 'json-file', max-size 1m, max-file 3) may have dropped part of it",
       "log driver 'json-file', max-size 1m, max-file 3", "created",
       [](const Entries& all) { return Entries(all.begin() + 20, all.end()); }},
      {"json-file with labels in its entries",
       R"({"Type":"json-file","Config":{"max-file":"3","max-size":"1m","labels":"a"}})",
       std::nullopt,
       cannot + "(log driver 'json-file', max-size 1m, max-file 3) may have dropped part of it",
       "log driver 'json-file', max-size 1m, max-file 3"},
      {"Podman's k8s-file with a bound", R"({"Type":"json-file","Config":null})",
       R"({"Type":"k8s-file","Size":"256kB"})",
       cannot + "(log driver 'k8s-file', max-size 256kB) may have dropped part of it",
       "log driver 'k8s-file', max-size 256kB"},
      {"a container that ran before", R"({"Type":"json-file","Config":{}})", std::nullopt,
       ", and its output cannot be read again: container 'c1' ran before", "", "exited"},
      {"a log the engine cannot read", R"({"Type":"json-file","Config":{}})", std::nullopt,
       ", and the log of container 'c1' cannot be read: ", "", "created", nullptr,
       EngineReply::error(501, "configured logging driver does not support reading")},
      {"a log that holds less", R"({"Type":"json-file","Config":{}})", std::nullopt,
       ": the log of container 'c1' holds less than was forwarded", "", "created",
       [](const Entries& all) { return Entries(all.begin(), all.begin() + 2); }},
      {"a log that differs", R"({"Type":"json-file","Config":{}})", std::nullopt,
       ": the log of container 'c1' differs from what was forwarded", "", "created",
       [](const Entries& all) {
         Entries changed = all;
         changed[0].bytes = "OUT-0\n";
         return changed;
       }},
  };
  const std::string cut = "Output stream of container 'c1' ended before container 'c1' stopped";
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    set(&FakeContainer::log_config, c.log_config);
    set(&FakeContainer::state, c.state);
    if (c.libpod) podman_logs(*c.libpod);
    writes(output_lines(start_, 40));
    if (c.log) {
      container().log = [all = written_, f = c.log] { return f(all); };
    }
    if (c.logs) fake.on("GET", "/containers/c1/logs", *c.logs);
    // Cut after four entries; the container stops 200 ms after the stream's end.
    attach_gives(frames_of(written_, 4), at(milliseconds(200)));
    auto r = start_in(++bucket).get();
    if (c.failure.empty()) {
      EXPECT_EQ(exit_code(r), 0) << sent_result();
      expect_whole(bucket, written_);
      EXPECT_THAT(log->messages(base::log::Level::Warn),
                  ::testing::Contains(cut + ": reading its output again"));
      continue;
    }
    // "cannot be read" ends with the engine's error; a log that holds less or differs is
    // the stream's.
    const std::string failure =
        (c.failure.starts_with(": ") ? "Output stream of container 'c1'" : cut) + c.failure;
    EXPECT_THAT(err(r), ::testing::StartsWith("JobExecutionError: " + failure));
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
    EXPECT_THAT(log->messages(base::log::Level::Error),
                ::testing::Contains(::testing::StartsWith(failure)));
    if (!c.setting.empty()) {
      EXPECT_THAT(log->messages(base::log::Level::Warn),
                  ::testing::Contains(::testing::HasSubstr("(" + c.setting + ")")));
      // Nothing of a log that can never be shown whole is read; one that may be, is.
      const bool may_be_whole = c.setting.find("max-file 2") != std::string::npos || c.log;
      EXPECT_EQ(log_readings().size(), may_be_whole ? 1u : 0u);
    }
  }
}

// A terminal's log is a raw stream whose entries' ends cannot always be told (a line the
// engine split, the output's last bytes without a line's end): where the entries' times
// cannot place them, the log is read again from its start without times, and so are the
// readings after it.
TEST_F(CutOutputTest, ATerminalsLogWhoseEntriesCannotBeToldApartIsReadWithoutTimes) {
  set(&FakeContainer::config,
      R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":true,"Tty":true})");
  container().tty = true;
  Entries output;
  for (int i = 0; i < 20; ++i) {
    output.push_back({1, start_ - milliseconds(1000 - i), "line " + std::to_string(i) + "\r\n"});
  }
  output[10].bytes = "a line split in two";  // its rest is the next entry
  writes(output);
  attach_gives(frames_of(written_, 5, true));
  auto started = start_in(kBucketId);
  // Read while it runs (twice: the second without times), then once it has stopped.
  runs_on_then_stops(2);
  auto r = started.get();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  EXPECT_EQ(server.content(kBucketId, "#stdout"), stream_of(output, 1));
  auto readings = log_readings();
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[0].query_value("timestamps"), "true");
  for (std::size_t i = 1; i < readings.size(); ++i) {
    EXPECT_EQ(readings[i].query_value("timestamps"), std::nullopt) << i;
    EXPECT_EQ(readings[i].query_value("since"), std::nullopt) << i;
  }
}

// A cut before "#stdin" was written whole leaves unknown how much of it the container
// took: the output is mended where the log keeps it, and the command fails naming
// "#stdin"; so it does where the log keeps nothing.
TEST_F(CutOutputTest, ACutBeforeTheInputWasWrittenWholeFailsNamingStdin) {
  const char* configs[] = {R"({"Type":"json-file","Config":{}})", R"({"Type":"none","Config":{}})"};
  std::uint64_t bucket = 100;
  for (const char* config : configs) {
    SCOPED_TRACE(config);
    run_anew();
    takes_input(true);
    set(&FakeContainer::log_config, config);
    server.open_key(++bucket, "#stdin");  // its first piece never comes
    writes(output_lines(start_, 40));
    attach_gives(frames_of(written_, 4), at(milliseconds(200)));
    auto r = start_in(bucket).get();
    EXPECT_EQ(err(r),
              "JobExecutionError: '#stdin' was cut off before it was written whole: how much of "
              "it container 'c1' took cannot be known");
    if (std::string(config).find("none") == std::string::npos) expect_whole(bucket, written_);
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }
}

// A stream that ends with the container's stop before its input was written whole: the
// cut may have closed the input and so stopped the container. Its log tells: one that holds
// more was cut (the rest is forwarded, and "#stdin" named); one that holds no more was the
// container's own end; without a log that can tell, "#stdin" is named.
TEST_F(CutOutputTest, AStopBeforeTheInputWasWrittenIsCheckedInTheLog) {
  struct Case {
    const char* name;
    std::size_t logged;
    const char* log_config;
    bool cut;
  };
  const Case cases[] = {
      {"the log holds more", 80, R"({"Type":"json-file","Config":{}})", true},
      {"the log holds no more", 4, R"({"Type":"json-file","Config":{}})", false},
      {"no log to tell", 4, R"({"Type":"none","Config":{}})", true},
  };
  std::uint64_t bucket = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    takes_input(true);
    set(&FakeContainer::log_config, c.log_config);
    server.open_key(++bucket, "#stdin");  // its first piece never comes
    writes(output_lines(start_, 40));
    container().log = [all = written_, n = c.logged] {
      return Entries(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    };
    attach_gives(frames_of(written_, 4), at(milliseconds(-1)));
    auto r = start_in(bucket).get();
    const bool read = std::string(c.log_config).find("none") == std::string::npos;
    EXPECT_EQ(log_readings().size(), read ? 1u : 0u);
    if (c.cut) {
      EXPECT_THAT(err(r), ::testing::StartsWith("JobExecutionError: '#stdin' was cut off"));
      if (read) expect_whole(bucket, written_);
    } else {
      EXPECT_EQ(exit_code(r), 0) << sent_result();
      EXPECT_EQ(server.content(bucket, "#stdout"), "out-0\nout-1\n");
    }
  }
}

// A write into the container's input that fails is the container's stop (it took no more
// input) only where its inspection times the stop no later than the failure; otherwise
// the input was cut, and the command fails naming it.
TEST_F(CutOutputTest, AFailedWriteOfTheInputIsTheStopOnlyWhereTheStopCameFirst) {
  struct Case {
    const char* name;
    milliseconds stop;
    bool stopped_first;
  };
  const Case cases[] = {{"the stop before the failed write", milliseconds(-1), true},
                        {"the stop after it", milliseconds(200), false}};
  std::uint64_t bucket = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    takes_input(false);
    writes(output_lines(start_, 4));
    // More input than the connection holds: the container closes its end while the input
    // is being written, and the write fails.
    server.put_file(++bucket, "#stdin", std::string(4 << 20, 'i'));
    auto closed = std::make_shared<Gate>();
    const std::string finished = at(c.stop);
    fake.on("POST", "/containers/c1/attach",
            EngineReply::taken_over([&, closed, frames = frames_of(written_)](int fd) {
              (void)engine_write(fd, kHijackedHead + frames);
              char byte = 0;
              (void)::recv(fd, &byte, 1, MSG_WAITALL);
              if (c.stopped_first) stop_at(finished);
              // The output's end, then the input's; the connection stays until the output
              // is forwarded, so that the input left unread does not reset it.
              ::shutdown(fd, SHUT_WR);
              ::shutdown(fd, SHUT_RD);
              closed->open();
              (void)server.wait_for_eof(bucket, "#stdout");
            }));
    auto started = start_in(bucket);
    ASSERT_TRUE(closed->wait());
    if (!c.stopped_first) stop_at(finished);
    auto r = started.get();
    if (c.stopped_first) {
      EXPECT_EQ(exit_code(r), 0) << sent_result();
      EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
    } else {
      EXPECT_THAT(err(r), ::testing::HasSubstr("'#stdin'")) << sent_result();
    }
    expect_whole(bucket, written_);
  }
}

// Nothing to attach: no attach request (an engine may refuse one that asks for no
// stream), and no wait registered before the start.
TEST_F(CutOutputTest, NothingToAttachGoesStraightToTheStart) {
  set(&FakeContainer::config, R"({"AttachStdin":false,"AttachStdout":false,"AttachStderr":false})");
  stop_at(at(milliseconds(-1)));
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  EXPECT_THAT(fake.request_lines(),
              ::testing::ElementsAre("GET /containers/c1/json", "POST /containers/c1/start",
                                     "POST /containers/c1/wait"));
}

// The creation's labels say what is attached, over an inspection that may have lost it
// (Podman reports every attach flag false).
TEST_F(CutOutputTest, TheCreationsLabelsSayWhatIsAttached) {
  set(&FakeContainer::config,
      R"({"AttachStdin":false,"AttachStdout":false,"AttachStderr":true,"StdinOnce":false,)"
      R"("Labels":{"vorncompute":"true","vorncompute.attach_stdin":"false",)"
      R"("vorncompute.attach_stdout":"true","vorncompute.attach_stderr":"false",)"
      R"("vorncompute.stdin_once":"true"}})");
  writes(output_lines(start_, 40));
  const Entries out(1, Entry{1, start_, stream_of(written_, 1)});
  writes(out);
  attach_gives(frames_of(out), at(milliseconds(-1)));
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  auto attach = fake.requests("POST", "/containers/c1/attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0].query_value("stdin"), "false");
  EXPECT_EQ(attach[0].query_value("stdout"), "true");
  EXPECT_EQ(attach[0].query_value("stderr"), "false");
  EXPECT_EQ(server.content(kBucketId, "#stdout"), stream_of(out, 1));
}

// A forwarding task that fails (here: it throws) fails the command naming its stream.
TEST_F(CutOutputTest, AForwardingTaskThatFailsFailsTheCommand) {
  writes(output_lines(start_, 40));
  attach_gives(frames_of(written_), at(milliseconds(-1)));
  {
    base::fault_point::Armed armed("output frame", 3);
    auto r = start();
    EXPECT_TRUE(armed.fired());
    EXPECT_THAT(err(r), ::testing::StartsWith(
                            "JobExecutionError: Output stream of container 'c1' failed: task "
                            "panicked"));
  }

  // The input's task.
  run_anew();
  takes_input(true);
  writes(output_lines(start_, 40));
  server.put_file(8, "#stdin", "some input");
  base::fault_point::Armed armed("stdin piece");
  // The container runs until the input's task has met the fault.
  const std::string frames = frames_of(written_);
  fake.on("POST", "/containers/c1/attach", EngineReply::taken_over([&, frames](int fd) {
            (void)engine_write(fd, kHijackedHead);
            for (int i = 0; i < 6000 && !armed.fired(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            (void)engine_write(fd, frames);
            stop_at(at(milliseconds(-1)));
          }));
  auto t = task(DockerCommand{DockerCommand::StartContainer{"c1", false}});
  t.bucket_id = 8;
  auto outcome = run_task(std::move(t), settings());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(armed.fired());
  EXPECT_THAT(err(result_of()),
              ::testing::StartsWith("JobExecutionError: Input stream '#stdin' of container 'c1' "
                                    "failed: task panicked"));
}

}  // namespace
}  // namespace provider::execution::testing

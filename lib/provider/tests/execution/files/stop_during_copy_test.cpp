// The worker stopped in the middle of a large copy into or out of a container on the real
// engine (scripts/engine-up.sh), as a stop signal stops it: its run time is shut down
// under the copy's jobs on the blocking pool (the unpacking of the download, the writes
// of the spool file), which end afterwards into nothing. Run under the ASan build too:
// a job that touched the destroyed run time or the frame that waited for it shows there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/blocking_job.h"
#include "base/run_time.h"
#include "engine_fixture.h"
#include "json/reader.h"
#include "provider/execution/command_task.h"
#include "test_support/lag_probe.h"
#include "test_support/run.h"
#include "vornlib/buckets.h"
#include "worker_fixture.h"

namespace provider::execution::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;
using worker::testing::queue_reply;
using worker::testing::WorkerFixture;

constexpr std::uint64_t kBucket = 7;
constexpr std::size_t kLarge = 64 << 20;

class StopDuringCopyTest : public WorkerFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("DOCKER_HOST").empty()) << "DOCKER_HOST is not set: run under scripts/test.sh";
    ASSERT_FALSE(env("TEST_IMAGE").empty());
    temp_ = fs::temp_directory_path() / ("vorn-stop-copy-" + std::to_string(::getpid()));
    fs::create_directories(temp_);
  }
  void TearDown() override {
    // Best effort: what is left goes with the engine's folder at the end of the run.
    for (const auto& id : made_) (void)engine("DELETE", "/containers/" + id, {{"force", "true"}});
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  base::Result<engine::Response, engine::EngineError> engine(
      const std::string& method, std::string path, engine::Query query = {},
      std::optional<std::string> body = std::nullopt) {
    return test_support::run(
        io_, engine_request(method, std::move(path), std::move(query), std::move(body)));
  }

  // A container of the test image that ran `script` to its end; its id.
  std::string ran(const std::string& script) {
    auto created =
        engine("POST", "/containers/create", {},
               R"({"Image":")" + env("TEST_IMAGE") + R"(","Cmd":["sh","-c",")" + script + R"("]})");
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return "";
    std::string id = json::parse(created->body).value().find("Id")->as_string();
    made_.push_back(id);
    EXPECT_TRUE(engine("POST", "/containers/" + id + "/start"));
    EXPECT_TRUE(engine("POST", "/containers/" + id + "/wait"));
    return id;
  }

  fs::path work_dir(const std::string& id) const {
    return temp_ / ("vorn-compute-" + std::to_string(::geteuid())) / ("_vorn_compute_" + id);
  }

  // The worker on real time, with the real command task on the engine.
  worker::SharedWorker make_copying_worker() {
    auto services = doubles();
    CommandTaskSettings task;
    task.engine.temp_dir = temp_;
    services.run_command_task = command_runner(task);
    auto s = settings();
    s.clock = nullptr;
    s.stop_timeout = 2s;
    return provider::worker::new_shared_worker("vorn-desktop", services, s);
  }

  boost::asio::io_context io_;
  fs::path temp_;
  std::vector<std::string> made_;
};

std::string copy_command(const std::string& type, const std::string& container,
                         const std::string& remote_key, const std::string& local_path) {
  return R"({"command_id":9,"cluster_name":"c","node_name":"node-a","bucket_id":7,)"
         R"("command":{"Docker":{"version":"V027","type":")" +
         type + R"(","container":")" + container + R"(","bucket_id":7,"remote_key":")" +
         remote_key + R"(","local_path":")" + local_path + R"("}}})";
}

// Out of a container the engine's archive is unpacked by a job that runs for the whole
// download; into one, the bucket's stream is written to the spool file by a job a piece.
// The worker is stopped once part of the file has gone its way: it still ends in its
// bound with the node Offline, the command gets no result, and the jobs end by themselves.
TEST_F(StopDuringCopyTest, AStopInTheMiddleOfALargeCopyLeavesTheBlockingJobsNothingToTouch) {
  struct Case {
    const char* what;
    std::function<std::string()> command;  // prepares the copy, gives the command
    std::function<bool()> under_way;       // part of the file has gone its way
    std::function<bool()> done;            // all of it has
  };
  std::string out_id, in_id;
  const Case cases[] = {
      {"out of a container",
       [&] {
         out_id = ran("head -c " + std::to_string(kLarge) + " /dev/zero > /big");
         return copy_command("CopyFromContainer", out_id, "out/big", "/big");
       },
       [&] {
         std::error_code ec;
         return fs::file_size(work_dir(out_id) / "big", ec) >= (4u << 20) && !ec;
       },
       [&] {
         std::error_code ec;
         return fs::file_size(work_dir(out_id) / "big", ec) == kLarge;
       }},
      {"into a container",
       [&] {
         in_id = ran("true");
         server_.put_file(kBucket, "in/big", std::string(kLarge, 'x'));
         server_.on("GET", vornlib::bucket_path(kBucket, "in") + "/list")
             .reply(Reply::json(200, R"({"files":[{"name":"in/big"}]})"));
         return copy_command("CopyIntoContainer", in_id, "in", "/data");
       },
       [&] { return server_.stream_bytes_sent() >= (4u << 20); },
       [&] { return server_.stream_bytes_sent() >= kLarge; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear_requests();
    route("GET", "/nodes/*/commands/queue",
          {Reply::json(200, queue_reply(c.command())), Reply::json(200, queue_reply("null"))});
    auto worker = make_copying_worker();
    std::thread thread(provider::worker::worker_thread_main, base::RunTime::on_calling_thread(),
                       worker);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!c.under_way() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(c.under_way()) << "the copy did not begin";
    EXPECT_FALSE(c.done()) << "the copy ended before the stop: it was not stopped in the middle";
    auto asked = std::chrono::steady_clock::now();
    stop(worker);
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s + 500ms);
    EXPECT_TRUE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + 60s));
    EXPECT_TRUE(server_.requests("PUT", "/nodes/*/commands/*/result").empty());
    ASSERT_FALSE(server_.requests("POST", "/nodes/*/update-status").empty());
    EXPECT_EQ(server_.requests("POST", "/nodes/*/update-status").back().body,
              R"({"version":"V021","Offline":null})");
  }
}

// The bytes of each large copy through the run time's thread: VORN_TEST_COPY_BYTES, else
// 64 MiB, which CI uses: a copy out of a container of 1 GiB takes minutes on a debug build.
std::size_t copy_bytes() {
  const std::string value = env("VORN_TEST_COPY_BYTES");
  if (value.empty()) return kLarge;
  return static_cast<std::size_t>(std::stoull(value));
}

// Large copies, one at a time and eight at once, while a probe measures how late a short
// timer on the worker's thread fires: every byte goes through that thread (the engine's
// archive stream, the bucket's), and each blocking step of it (unpacking, the spool
// file's writes) goes to the pool, so the thread is never held for longer than the bound.
TEST_F(StopDuringCopyTest, LargeCopiesHoldTheRunTimesThreadNoLongerThanTheBound) {
  const std::size_t bytes = copy_bytes();
  struct Case {
    const char* what;
    std::size_t commands;
    std::size_t each;
    bool out;  // out of a container, else into one
  };
  const Case cases[] = {
      {"one out of a container", 1, bytes, true},
      {"one into a container", 1, bytes, false},
      {"eight out of containers at once", 8, bytes / 8, true},
  };
  // Counted as they come: a wait that looked through every request at each one would
  // cost as much as the copies, whose every piece is a request.
  struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  auto results = std::make_shared<Results>();
  server_.on("PUT", "/nodes/*/commands/*/result")
      .reply_with([results](const test_support::RecordedRequest&) {
        std::lock_guard lock(results->mutex);
        ++results->count;
        results->changed.notify_all();
        return Reply::empty(200);
      });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear_requests();
    std::vector<Reply> queue;
    for (std::size_t n = 0; n < c.commands; ++n) {
      const std::string key = "k" + std::to_string(n);
      std::string command;
      if (c.out) {
        const std::string id = ran("head -c " + std::to_string(c.each) + " /dev/zero > /big");
        command = copy_command("CopyFromContainer", id, "out/" + key, "/big");
      } else {
        const std::string id = ran("true");
        server_.put_file(kBucket, "in/" + key, std::string(c.each, 'x'));
        server_.on("GET", vornlib::bucket_path(kBucket, "in") + "/list")
            .reply(Reply::json(200, R"({"files":[{"name":"in/)" + key + R"("}]})"));
        command = copy_command("CopyIntoContainer", id, "in", "/data");
      }
      // Each its own id, so that each gets its own result.
      command.replace(command.find("\"command_id\":9"), 14,
                      "\"command_id\":" + std::to_string(n + 1));
      queue.push_back(Reply::json(200, queue_reply(command)));
    }
    queue.push_back(Reply::json(200, queue_reply("null")));
    route("GET", "/nodes/*/commands/queue", queue);
    {
      std::lock_guard lock(results->mutex);
      results->count = 0;
    }
    auto worker = make_copying_worker();
    std::thread thread(provider::worker::worker_thread_main, base::RunTime::on_calling_thread(),
                       worker);
    ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 0, 30s));
    test_support::LagProbe probe(worker.executor());
    bool all_done = false;
    {
      std::unique_lock lock(results->mutex);
      all_done =
          results->changed.wait_for(lock, 600s, [&] { return results->count >= c.commands; });
    }
    probe.stop();
    stop(worker);
    thread.join();
    std::printf("%s, %zu bytes each: worst lag %lld ms over %ld firings\n", c.what, c.each,
                static_cast<long long>(probe.worst().count()), probe.firings());
    EXPECT_GT(probe.firings(), 10);
    EXPECT_LT(probe.worst(), test_support::lag_bound());
    ASSERT_TRUE(all_done) << "the copies did not end";
    for (const auto& result : server_.requests("PUT", "/nodes/*/commands/*/result")) {
      EXPECT_THAT(result.body, ::testing::HasSubstr("\"Ok\"")) << result.body;
    }
    EXPECT_TRUE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + 60s));
  }
}

}  // namespace
}  // namespace provider::execution::testing

// Output streams that a real engine does not send, from a fake engine, through the whole
// command task of StartContainer, StartExec and StreamContainerLogs: a frame header that
// announces 2^32-1 bytes with a lot of data behind it, and a frame the engine cuts short.
// Each command fails naming its stream, what came before is delivered, the rest of the
// stream is read to its end (an engine writing into it is never held up), and both keys
// are marked ended. (A container's output that can be read again is mended instead:
// cut_output_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "fake_engine_fixture.h"

namespace provider::execution::testing {
namespace {

using test_support::engine_frame;
using test_support::engine_write;
using test_support::EngineReply;
using vornlib::messages::DockerCommand;

// What follows the header of a frame that announces 2^32-1 bytes: far more than the bound,
// and than a test should hold.
constexpr std::size_t kFollowing = 64 << 20;

std::string oversized_header() {
  std::string header = engine_frame(1, "");
  header.replace(4, 4, "\xFF\xFF\xFF\xFF");
  return header;
}

// Writes `head`, `stream`, then `following` bytes; whether all of it went out.
bool send_stream(int fd, const std::string& head, const std::string& stream,
                 std::size_t following) {
  if (!engine_write(fd, head + stream)) return false;
  const std::string piece(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < following; sent += piece.size()) {
    if (!engine_write(fd, piece)) return false;
  }
  return true;
}

constexpr const char* kLogsHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
    "Connection: close\r\n\r\n";

class BrokenStreamsTest : public FakeEngineTaskFixture {
 protected:
  BrokenStreamsTest() : FakeEngineTaskFixture("vorn-broken-streams") {}
  void SetUp() override {
    FakeEngineTaskFixture::SetUp();
    fake.on("GET", "/containers/c1/json",
            EngineReply::json(200, R"({"Id":"c1","Config":{"AttachStdin":false,)"
                                   R"("AttachStdout":true,"AttachStderr":true,"Tty":false}})"));
    fake.on("POST", "/containers/c1/start", EngineReply::empty(204));
    fake.on("POST", "/containers/c1/wait", EngineReply::json(200, R"({"StatusCode":0})"));
    fake.on("GET", "/exec/e1/json",
            EngineReply::json(200, R"({"OpenStdin":false,"OpenStdout":true,"OpenStderr":true,)"
                                   R"("ProcessConfig":{"tty":false},"Running":false,)"
                                   R"("ExitCode":0})"));
  }
  // The "result" object of the command's one result, run on `bucket`.
  json::Value run(DockerCommand command, std::uint64_t bucket) {
    server.clear_requests();
    auto t = task(std::move(command));
    t.bucket_id = bucket;
    auto outcome = run_task(std::move(t), settings());
    EXPECT_TRUE(outcome) << outcome.error().display();
    return result_of();
  }
};

TEST_F(BrokenStreamsTest, AnOversizedOrCutFrameFailsEachCommandThatForwardsOutput) {
  const std::string before = engine_frame(1, "before\n") + engine_frame(2, "warning\n");
  struct Stream {
    const char* name;
    std::string bytes;
    std::size_t following;
    std::string error;
  };
  const Stream streams[] = {
      {"a header announcing 2^32-1 bytes, 64 MiB behind it", before + oversized_header(),
       kFollowing,
       "Invalid reply from the Docker Engine: a frame header announces 4294967295 bytes, more "
       "than the 1048576 an output frame may have"},
      {"a frame the engine cuts short", before + engine_frame(1, "cut short").substr(0, 12), 0,
       "Invalid reply from the Docker Engine: the stream ended inside a frame (4 of 9 bytes)"},
  };
  struct Command {
    const char* name;
    const char* method;
    const char* path;
    const char* head;
    DockerCommand command;
    std::string stream;  // its name in the failure
  };
  const Command commands[] = {
      {"StartContainer", "POST", "/containers/c1/attach", kHijackedHead,
       DockerCommand{DockerCommand::StartContainer{"c1", false}},
       "Output stream of container 'c1'"},
      {"StartExec", "POST", "/exec/e1/start", kHijackedHead,
       DockerCommand{DockerCommand::StartExec{"e1", false, false}}, "Output stream of exec 'e1'"},
      {"StreamContainerLogs", "GET", "/containers/c1/logs", kLogsHead,
       DockerCommand{DockerCommand::StreamContainerLogs{"c1", true, true, std::nullopt}},
       "Log stream of container 'c1'"},
  };
  std::uint64_t bucket = 100;
  for (const auto& s : streams) {
    for (const auto& c : commands) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << s.name);
      std::atomic<bool> sent_whole{false};
      fake.on(c.method, c.path, EngineReply::taken_over([&, head = std::string(c.head)](int fd) {
                sent_whole = send_stream(fd, head, s.bytes, s.following);
              }));
      log->clear();
      auto result = run(c.command, ++bucket);
      std::string text = c.stream + " failed before its end: " + s.error;
      // A container's output cut short is read again from its log, which holds more than
      // this start's output once the container has run before (as this one has: its
      // inspection has no State "created").
      if (std::string_view(c.name) == "StartContainer" && s.following == 0) {
        text = c.stream + " broke off: " + s.error +
               ", and its output cannot be read again: container 'c1' ran before";
      }
      const auto* err = result.find("Err");
      ASSERT_NE(err, nullptr) << sent_result();
      EXPECT_EQ(err->as_string(), "JobExecutionError: " + text);
      EXPECT_EQ(server.content(bucket, "#stdout"), "before\n");
      EXPECT_EQ(server.content(bucket, "#stderr"), "warning\n");
      EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
      // The stream was read to its end, though nothing of it could be used.
      EXPECT_TRUE(sent_whole);
      EXPECT_THAT(log->messages(base::log::Level::Error), ::testing::Contains(text));
    }
  }
}

}  // namespace
}  // namespace provider::execution::testing

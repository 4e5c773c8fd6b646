// The client against the real Docker Engine that scripts/engine-up.sh starts; the tests
// see only DOCKER_HOST (and TEST_IMAGE), so version negotiation runs as in production.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "engine/client.h"
#include "test_support/engine_peer.h"
#include "test_support/engine_script.h"
#include "test_support/scoped_env.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using testing::run;

// Gives an empty string both when the variable is unset and when it is set empty, so callers only
// test empty().
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Fixture for tests against the engine named by DOCKER_HOST; each test owns its io_context, and
// env_ undoes its environment changes when the test ends.
class EngineTest : public ::testing::Test {
 protected:
  // Clearing DOCKER_API_VERSION makes each client negotiate by ping unless a test sets it; the
  // ASSERT ends the test before any client is made.
  void SetUp() override {
    host_ = env("DOCKER_HOST");
    ASSERT_FALSE(host_.empty()) << "DOCKER_HOST is not set: run under scripts/test.sh";
    env_.unset("DOCKER_API_VERSION");
  }
  // Reads the environment anew on each call, so a change made through env_ before the call decides
  // the socket and version of the client returned.
  Client client() {
    auto settings = Settings::from_environment();
    EXPECT_TRUE(settings);
    auto made = Client::make(io.get_executor(), *settings);
    EXPECT_TRUE(made);
    return *made;
  }
  asio::io_context io;
  std::string host_;
  // What a test changes in the environment is put back after it.
  test_support::ScopedEnv env_;
};

TEST_F(EngineTest, PingNegotiatesTheEnginesVersion) {
  auto c = client();
  auto version = run(io, c.api_version());
  ASSERT_TRUE(version) << version.error().display();
  // Debian 12's engine speaks 1.41, below our 1.44.
  EXPECT_EQ(*version, env("ENGINE_API_VERSION").empty() ? "1.41" : env("ENGINE_API_VERSION"));
  // The /version body must report the same ApiVersion, so the engine itself agrees with what the
  // ping gave.
  auto info = run(io, c.request({Method::Get, "/version"}));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_NE(info->body.find("\"ApiVersion\":\"" + *version + "\""), std::string::npos)
      << info->body;
}

// A version from DOCKER_API_VERSION is taken without a ping and used in the path, whether or not
// the engine speaks it.
TEST_F(EngineTest, DockerApiVersionIsUsedAsGiven) {
  env_.set("DOCKER_API_VERSION", "1.40");
  auto older = client();
  EXPECT_EQ(*run(io, older.api_version()), "1.40");
  EXPECT_TRUE(run(io, older.request({Method::Get, "/containers/json"})));

  // A version the engine does not speak reaches it in the path, and it refuses it. (Podman
  // answers every version.)
  if (test_support::engine_is_podman()) return;
  env_.set("DOCKER_API_VERSION", "1.44");
  auto newer = client();
  auto refused = run(io, newer.request({Method::Get, "/containers/json"}));
  ASSERT_FALSE(refused);
  // The refusal is a status error: code 400 and the engine's own message, which names the version
  // as too new.
  EXPECT_EQ(refused.error().status_code(), 400u);
  EXPECT_NE(refused.error().message().find("1.44 is too new"), std::string::npos)
      << refused.error().display();
}

TEST_F(EngineTest, ListsContainers) {
  auto c = client();
  auto listed = run(io, c.request({Method::Get, "/containers/json", {{"all", "true"}}}));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->head.status, 200u);
  ASSERT_FALSE(listed->body.empty());
  EXPECT_EQ(listed->body.front(), '[');
}

TEST_F(EngineTest, InspectOfAMissingContainerGivesTheEnginesError) {
  auto c = client();
  // The process id keeps the name unique per run, so a container left by another run cannot make
  // it exist.
  const std::string name = "vorn-missing-" + std::to_string(::getpid());
  auto inspected =
      run(io, c.request({Method::Get, "/containers/" + *path_segment(name) + "/json"}));
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind(), EngineError::Kind::Status);
  EXPECT_EQ(inspected.error().status_code(), 404u);
  EXPECT_EQ(inspected.error().display(), "Docker Engine responded with status code 404: " +
                                             test_support::no_such_container(name));
}

// The real engine announces its listings' length: one beyond the limit fails before its
// body is read.
TEST_F(EngineTest, AListingLargerThanTheLimitFails) {
  auto settings = Settings::from_environment();
  ASSERT_TRUE(settings);
  settings->max_reply_size = 16;
  auto c = *Client::make(io.get_executor(), *settings);
  auto listed = run(io, c.request({Method::Get, "/images/json"}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Protocol);
  // Only the end of the message is checked, since its start names the path with the negotiated
  // version prefix, which differs between engines.
  EXPECT_TRUE(listed.error().display().ends_with(
      "/images/json is larger than 16 bytes, the limit for a reply read whole"))
      << listed.error().display();
  // 16 << 20 is 16777216 bytes, room enough for the same listing to be read whole.
  settings->max_reply_size = 16 << 20;
  auto whole =
      run(io, Client::make(io.get_executor(), *settings)->request({Method::Get, "/images/json"}));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_GT(whole->body.size(), 16u);
}

// Client::make does not connect, so a missing socket shows only as the connect error of the first
// request.
TEST_F(EngineTest, EngineNotRunningFailsAtTheFirstRequest) {
  env_.set("DOCKER_HOST", "unix:///tmp/vorn-no-engine/docker.sock");
  auto c = client();
  auto listed = run(io, c.request({Method::Get, "/containers/json"}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(
      listed.error().display(),
      "Cannot connect to the Docker Engine at unix:///tmp/vorn-no-engine/docker.sock: No such "
      "file or directory");
}

// A busybox container that echoes its input to standard output and ends with a line on
// standard error: created, attached (hijacked), started, fed and waited for.
TEST_F(EngineTest, AttachedContainerEchoesItsInputInFrames) {
  // TEST_IMAGE names an image with sh and cat already present on the engine; nothing here pulls
  // it.
  const std::string image = env("TEST_IMAGE");
  ASSERT_FALSE(image.empty()) << "TEST_IMAGE is not set";
  auto c = client();
  const std::string name = "vorn-echo-" + std::to_string(::getpid());
  const std::string ref = *path_segment(name);

  struct Seen {
    std::vector<OutputFrame> frames;
    std::string wait_record;
    std::string logs;
    std::string failure;
  };
  // The steps run in one coroutine and stop at the first failure, which is recorded in Seen, so
  // the forced removal below still runs before the assertions.
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    Seen out;
    auto fail = [&](std::string_view step, const EngineError& e) {
      out.failure = std::string(step) + ": " + e.display();
      return out;
    };
    Request create{Method::Post, "/containers/create", {{"name", name}}};
    // With OpenStdin and StdinOnce, cat reads until the client half-closes, then the shell writes
    // done to standard error; Tty false keeps the two streams separately framed.
    create.body = "{\"Image\":\"" + image +
                  "\",\"Cmd\":[\"sh\",\"-c\",\"cat; echo done >&2\"],\"OpenStdin\":true,"
                  "\"StdinOnce\":true,\"AttachStdin\":true,\"AttachStdout\":true,"
                  "\"AttachStderr\":true,\"Tty\":false}";
    auto created = co_await c.request(std::move(create));
    if (!created) co_return fail("create", created.error());

    Request attach{Method::Post,
                   "/containers/" + ref + "/attach",
                   {{"stdin", "true"}, {"stdout", "true"}, {"stderr", "true"}, {"stream", "true"}}};
    // Attached before start, so the hijacked stream is in place when the container first writes.
    auto attached = co_await c.upgrade(std::move(attach));
    if (!attached) co_return fail("attach", attached.error());
    EXPECT_EQ(attached->head.status, 101u);

    Request start{Method::Post, "/containers/" + ref + "/start"};
    auto started = co_await c.request(std::move(start));
    if (!started) co_return fail("start", started.error());
    EXPECT_EQ(started->head.status, 204u);

    auto wrote = co_await attached->input->write_all("hello\nworld\n");
    EXPECT_TRUE(wrote);
    EXPECT_FALSE(attached->input->shutdown());  // StdinOnce: this ends the container's input
    FrameReader frames(std::move(attached->output), false);
    while (true) {
      auto next = co_await frames.next();
      if (!next) co_return fail("frames", next.error());
      if (!*next) break;
      out.frames.push_back(std::move(**next));
    }

    // The wait reply is streamed: it comes once the container has ended, as one JSON record
    // followed by the end of the body.
    Request wait{Method::Post, "/containers/" + ref + "/wait"};
    auto waited = co_await c.stream(std::move(wait));
    if (!waited) co_return fail("wait", waited.error());
    JsonRecordReader records(std::move(waited->body));
    auto record = co_await records.next();
    if (!record) co_return fail("wait record", record.error());
    if (*record) out.wait_record = **record;
    auto end = co_await records.next();
    // next() gives an empty optional at the end, so a success holding nothing here means exactly
    // one record came.
    EXPECT_TRUE(end && !*end);

    Request logs_request{
        Method::Get, "/containers/" + ref + "/logs", {{"stdout", "true"}, {"stderr", "true"}}};
    auto logs = co_await c.stream(std::move(logs_request));
    if (!logs) co_return fail("logs", logs.error());
    FrameReader log_frames(std::move(logs->body), false);
    while (true) {
      auto next = co_await log_frames.next();
      if (!next) co_return fail("log frames", next.error());
      if (!*next) break;
      // frame_kind_name gives the labels the checks below look for, as in "StdErr:done\n".
      out.logs += std::string(frame_kind_name((*next)->kind)) + ":" + (*next)->payload;
    }
    co_return out;
  }());
  // Removed even when a step failed; force stops a container still running and v removes its
  // anonymous volumes.
  auto removed = run(
      io, c.request({Method::Delete, "/containers/" + ref, {{"force", "true"}, {"v", "true"}}}));
  EXPECT_TRUE(removed) << removed.error().display();

  // Checked only after removal, so a failed step leaves no container behind.
  ASSERT_EQ(seen.failure, "");
  std::string out, err;
  for (const auto& f : seen.frames) {
    // Without a TTY the engine multiplexes, so no Console frame may appear; the rest split into
    // stdout and stderr text.
    ASSERT_NE(f.kind, FrameKind::Console);
    (f.kind == FrameKind::Stdout ? out : err) += f.payload;
  }
  EXPECT_EQ(out, "hello\nworld\n");
  EXPECT_EQ(err, "done\n");
  EXPECT_NE(seen.wait_record.find("\"StatusCode\":0"), std::string::npos) << seen.wait_record;
  EXPECT_NE(seen.logs.find("StdErr:done\n"), std::string::npos) << seen.logs;
  EXPECT_NE(seen.logs.find("StdOut:hello\n"), std::string::npos) << seen.logs;
}

}  // namespace
}  // namespace engine

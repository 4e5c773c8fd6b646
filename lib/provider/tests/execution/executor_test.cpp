// The executor without an engine: references that could escape the working folder are
// refused before any file-system or engine step, the private folder's checks, the
// mapping of the engine's replies, and an engine that is not running.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/replies.h"
#include "execution/containers/container_context.h"
#include "execution/containers/container_list.h"
#include "execution/containers/container_reference.h"
#include "execution/containers/container_work_dir.h"
#include "execution/executor.h"
#include "json/reader.h"
#include "task_fixture.h"
#include "test_support/run.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace provider::execution::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vornlib::messages::DockerCommand;

using test_support::TempDir;

class ExecutorTest : public TaskFixture {
 protected:
  // Settings whose engine socket does not exist: any engine step fails with Connect.
  ExecutionSettings settings() const {
    ExecutionSettings s;
    s.client.emplace();
    s.client->socket_path = (temp.path() / "no-engine.sock").string();
    s.temp_dir = temp.path();
    return s;
  }
  fs::path private_root() const {
    return temp.path() / ("vorn-compute-" + std::to_string(::geteuid()));
  }
  // Runs `a` on the run time's threads and waits for its value.
  template <class T>
  T on_run_time(asio::awaitable<T> a) {
    return base::spawn(run_time.executor(), std::move(a)).join_blocking().value();
  }
  TempDir temp;
};

TEST(ContainerReference, TheEnginesNameAndIdGrammar) {
  for (const char* good : {"abc", "/abc", "0c3f9a", "a.b-c_d", "Z", "vorncompute-x-7"}) {
    EXPECT_TRUE(is_valid_container_reference(good)) << good;
  }
  for (const char* bad : {"", "/", "//abc", "abc/../../home/user", "../x", "..", ".", ".abc",
                          "-abc", "_abc", "a/b", "a b", "a\\b", "a:b", "a%2Fb", "abc\n"}) {
    EXPECT_FALSE(is_valid_container_reference(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_container_reference(std::string("ab\0c", 4)));
}

// A hostile reference fails with InvalidArgument, and neither the temporary folder nor
// the engine has been touched: with no engine at the socket, an engine step would have
// failed differently.
TEST_F(ExecutorTest, HostileReferencesAreRefusedBeforeAnyStep) {
  const std::vector<DockerCommand> commands = {
      DockerCommand{DockerCommand::KillContainer{"abc/../../home/user", std::nullopt}},
      DockerCommand{DockerCommand::RemoveContainer{"../../etc", true}},
      DockerCommand{DockerCommand::KillContainer{"", std::string("SIGKILL")}},
  };
  for (const auto& command : commands) {
    auto t = task(command);
    auto result = on_run_time(execute_docker_command(command, t, settings()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ProviderError::Kind::InvalidArgument);
    EXPECT_THAT(result.error().display(),
                ::testing::StartsWith("InvalidArgument: Invalid container reference \""));
  }
  EXPECT_TRUE(temp.entries().empty());
  EXPECT_TRUE(bucket_requests().empty());

  auto dir = on_run_time(create_container_work_dir("a/../../x", settings()));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code(), std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(temp.entries().empty());
}

// Through the command task, the refusal is the command's one result.
TEST_F(ExecutorTest, HostileReferenceBecomesTheCommandsResult) {
  auto s = quick();
  s.engine = settings();
  auto outcome = run_task(
      task(DockerCommand{DockerCommand::KillContainer{"abc/../../home/user", std::nullopt}}), s);
  EXPECT_TRUE(outcome);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].body,
            R"({"version":"V023","result":{"Err":"InvalidArgument: Invalid container reference )"
            R"(\"abc/../../home/user\""}})");
  EXPECT_TRUE(temp.entries().empty());
}

// The working directory lives in a private folder (0700) and starts empty; the
// reference's leading "/" is not part of its name.
TEST_F(ExecutorTest, WorkDirIsPrivateAndMadeAfresh) {
  auto first = on_run_time(create_container_work_dir("/job-1", settings()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, private_root() / "_vorn_compute_job-1");
  struct stat st {};
  ASSERT_EQ(::lstat(private_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ofstream(*first / "left-over") << "x";
  fs::create_directory(*first / "sub");
  std::ofstream(*first / "sub" / "deeper") << "y";

  auto again = on_run_time(create_container_work_dir("job-1", settings()));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(fs::is_directory(*again));
  EXPECT_TRUE(fs::is_empty(*again));
  EXPECT_THAT(
      log->messages(base::log::Level::Info),
      ::testing::Contains("Creating temporary working directory '" + first->string() + "'"));
}

// A working directory stays while any command holds it; the last one to let go removes it
// when it is empty, and leaves it with what is in it.
TEST_F(ExecutorTest, TheLastHolderRemovesAnEmptyWorkDir) {
  auto made = [&](WorkDirHold& hold) {
    auto dir = on_run_time(create_container_work_dir("job-1", settings(), &hold));
    EXPECT_TRUE(dir) << dir.error().display();
    return dir ? *dir : fs::path();
  };
  {
    WorkDirHold first, second;
    const fs::path dir = made(first);
    EXPECT_EQ(made(second), dir);
    first = WorkDirHold();
    EXPECT_TRUE(fs::is_directory(dir)) << "the second command still works in it";
    WorkDirHold moved = std::move(second);
    EXPECT_TRUE(fs::is_directory(dir));
  }
  EXPECT_FALSE(fs::exists(private_root() / "_vorn_compute_job-1"));

  fs::path kept;
  {
    WorkDirHold hold;
    kept = made(hold);
    std::ofstream(kept / "result.json") << "{}";
  }
  EXPECT_TRUE(fs::is_regular_file(kept / "result.json"));
  // Without a hold the directory is made as before and nothing removes it.
  auto plain = on_run_time(create_container_work_dir("job-2", settings()));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(fs::is_directory(*plain));
}

// A private folder that anybody else could have prepared is not used.
TEST_F(ExecutorTest, PrivateFolderThatIsNotPrivateIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"open to others",
       [](const fs::path& root) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms::all);
       }},
      {"a symbolic link",
       [this](const fs::path& root) {
         fs::create_directory(temp.path() / "elsewhere");
         fs::create_directory_symlink(temp.path() / "elsewhere", root);
       }},
      {"a file", [](const fs::path& root) { std::ofstream(root) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(private_root(), ec);
    fs::remove(private_root(), ec);
    c.prepare(private_root());
    auto dir = on_run_time(create_container_work_dir("job", settings()));
    EXPECT_FALSE(dir);
    auto context = on_run_time(container_context("job", settings()));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind(), ProviderError::Kind::StdIoError);
    EXPECT_FALSE(fs::exists(temp.path() / "elsewhere" / "_vorn_compute_job"));
  }
}

// With no engine at the socket, each arm fails with the client's error at its first
// engine request, and that text is the command's result; no end mark is sent.
TEST_F(ExecutorTest, EngineNotRunning) {
  const std::vector<DockerCommand> commands = {
      DockerCommand{DockerCommand::ListContainers{true}},
      DockerCommand{DockerCommand::KillContainer{"job-2", std::nullopt}},
      DockerCommand{DockerCommand::RemoveContainer{"job-2", false}},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(std::string(command.case_name()));
    server.clear_requests();
    auto s = quick();
    s.engine = settings();
    auto outcome = run_task(task(command), s);
    EXPECT_TRUE(outcome);
    ASSERT_EQ(results().size(), 1u);
    auto engine_error = engine::EngineError::connect(
        s.engine.client->socket_path, std::make_error_code(std::errc::no_such_file_or_directory));
    auto body = json::parse(results()[0].body);
    ASSERT_TRUE(body);
    const auto* err = body->find("result")->find("Err");
    ASSERT_NE(err, nullptr) << results()[0].body;
    EXPECT_EQ(err->as_string(), ProviderError(engine_error).display());
    EXPECT_TRUE(bucket_requests().empty());
  }
}

// Each use gets a client of its own from the environment, bounded by 120 s (on connecting,
// sending and the reply's head only); a DOCKER_HOST that names no Unix socket is the one
// way to fail.
TEST(ConnectDocker, FromTheEnvironment) {
  asio::io_context io;
  test_support::ScopedEnv version("DOCKER_API_VERSION", std::nullopt);
  {
    test_support::ScopedEnv host("DOCKER_HOST", "unix:///run/elsewhere/docker.sock");
    auto client = test_support::run(io, connect_docker());
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(client->settings().socket_path, "/run/elsewhere/docker.sock");
    EXPECT_EQ(client->settings().request_timeout, std::chrono::seconds(120));
    EXPECT_EQ(client->settings().max_api_version, "1.44");
  }
  {
    test_support::ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:2375");
    auto client = test_support::run(io, connect_docker());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), ProviderError::Kind::DockerApiError);
  }
}

TEST(ContainerSummary, MissingFieldsReadAsEmpty) {
  auto full = engine::read_container_list(
      R"([{"Id":"abc","Names":["/a","/b"],"Image":"img:1","ImageID":"sha","Command":"sh -c x",)"
      R"("Created":1712664000,"Status":"Up 2 seconds","State":"running","Labels":{}}])");
  ASSERT_TRUE(full);
  auto summary = to_container_summary(full->containers.at(0));
  EXPECT_EQ(summary, (vornlib::messages::ContainerSummary{
                         "abc", "img:1", "sh -c x", 1712664000, "Up 2 seconds", {"/a", "/b"}}));
  auto sparse = engine::read_container_list(R"([{"Id":"abc","Image":null,"Names":null}])");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(to_container_summary(sparse->containers.at(0)),
            (vornlib::messages::ContainerSummary{"abc", "", "", 0, "", {}}));
}

TEST(ContainerConfig, AttachFlagsAndTheAutoRemoveLabel) {
  struct Case {
    const char* config;
    bool in, out, err, auto_remove;
  };
  const std::vector<Case> cases = {
      {R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":false,)"
       R"("Labels":{"auto_remove":"true"}})",
       true, true, false, true},
      {R"({"Labels":{"auto_remove":"True"}})", false, false, false, false},
      {R"({"Labels":{"auto_remove":"1"}})", false, false, false, false},
      {R"({"Labels":null})", false, false, false, false},
      {R"({})", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto inspection =
        engine::read_container_inspection(fmt::format(R"({{"Config":{}}})", c.config));
    ASSERT_TRUE(inspection && inspection->config);
    asio::io_context io;
    auto client = engine::Client::make(io.get_executor(), engine::Settings{});
    ASSERT_TRUE(client);
    ContainerContext context{*client, "x", "/nowhere", {}};
    context.attach.attach_stdin = context.attach.attach_stdout = context.attach.attach_stderr =
        true;
    context.auto_remove = true;
    read_container_config(*inspection->config, context);
    EXPECT_EQ(context.attach.attach_stdin, c.in);
    EXPECT_EQ(context.attach.attach_stdout, c.out);
    EXPECT_EQ(context.attach.attach_stderr, c.err);
    EXPECT_EQ(context.auto_remove, c.auto_remove);
  }
}

// An arm logs its INFO line first; a reference that is no container name is refused
// before anything is touched.
TEST_F(ExecutorTest, StartContainerRefusesABadReferenceAfterItsInfoLine) {
  auto t = task(DockerCommand{DockerCommand::StartContainer{"../job-3", false}});
  auto result = on_run_time(execute_docker_command(
      DockerCommand{DockerCommand::StartContainer{"../job-3", false}}, t, settings()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::InvalidArgument);
  EXPECT_THAT(log->messages(base::log::Level::Info),
              ::testing::Contains("Starting container ../job-3"));
  EXPECT_TRUE(temp.entries().empty());
}

}  // namespace
}  // namespace provider::execution::testing

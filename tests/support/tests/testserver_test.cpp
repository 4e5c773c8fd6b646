// vorn-testserver as the demo runs it: a process that reports its port, hands a script's
// commands to a node one at a time and gives back what the node sent.
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/built_file.h"
#include "test_support/file_wait.h"
#include "test_support/process.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Status 0 and an empty body stay only if a reply never got filled in; `call` below either fills
// both or throws.
struct Answer {
  int status = 0;
  std::string body;
};

// One request on a connection of its own.
Answer call(std::uint16_t port, http::verb method, const std::string& target,
            const std::string& body = "") {
  // No error_code is passed, so a refused connection or broken reply throws and fails the test.
  // Each call opens its own connection, which is what makes the stats test count 3 connections for
  // 3 calls.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

// A file that does not exist reads as an empty string, because the failed stream yields no
// characters.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TestServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id and the test's name, so concurrent runs and the
    // tests of this fixture never share files. Anything left by an earlier run is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn-testserver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the server and waits for its port file.
  test_support::ChildProcess start(std::uint16_t& port) {
    // The output file catches what the server prints; the tests later look there for the
    // "listening" line and the usage text.
    auto child = test_support::ChildProcess::start(
        {test_support::built_file(VORN_TESTSERVER_EXE), "--port-file", (dir_ / "port").string(),
         "--log", (dir_ / "requests.log").string(), "--stats", (dir_ / "stats").string(),
         "--node-name", "demo-node"},
        test_support::current_environment(), (dir_ / "output").string());
    // Written whole under another name and moved in, or written in place: either way the
    // file is read once it holds a line.
    EXPECT_TRUE(test_support::wait_for_file(
        dir_ / "port", [](const std::string& text) { return text.find('\n') != std::string::npos; },
        10s));
    // std::stoi reads the leading digits and stops at the newline that the wait above required.
    port = static_cast<std::uint16_t>(std::stoi(read_file(dir_ / "port")));
    return child;
  }

  std::filesystem::path dir_;
};

// The id in this path is the server's default node id; the tests pass no --node-id.
const std::string kNode = "/api/v0/nodes/7a0c6a3e-2f52-4b0c-9a53-6f1e0c8d4b21";
const std::string kKill =
    R"({"Docker":{"version":"V027","type":"KillContainer","container":"c1"}})";
const std::string kList = R"({"Docker":{"version":"V027","type":"ListContainers","all":true}})";

TEST_F(TestServerProgram, HandsOutQueuedCommandsOneAtATimeAndKeepsWhatTheNodeSent) {
  std::uint16_t port = 0;
  auto server = start(port);

  // Commands are numbered in the order they are queued, starting at 1. The number in the path
  // becomes the command's bucket_id, as the queue replies below show (7 and 8).
  EXPECT_EQ(call(port, http::verb::post, "/control/commands/7", kKill).body, "1\n");
  EXPECT_EQ(call(port, http::verb::post, "/control/commands/8", kList).body, "2\n");

  // The session a node starts with.
  EXPECT_EQ(call(port, http::verb::post, "/api/v0/client/validate", "{}").status, 200);
  EXPECT_EQ(call(port, http::verb::post, "/api/v0/auth/login", "{}").body,
            R"({"token":"local-token"})");
  EXPECT_EQ(call(port, http::verb::post, "/api/v0/nodes/register", "{}").body,
            R"({"version":"V021","id":"7a0c6a3e-2f52-4b0c-9a53-6f1e0c8d4b21"})");
  EXPECT_EQ(
      call(port, http::verb::post, kNode + "/update-status", R"({"version":"V021","Ready":null})")
          .status,
      200);

  // The node_name comes from the --node-name argument given in `start`.
  EXPECT_EQ(call(port, http::verb::get, kNode + "/commands/queue").body,
            R"({"version":"V023","context":{"command_id":1,"cluster_name":"local",)"
            R"("node_name":"demo-node","bucket_id":7,"command":)" +
                kKill + "}}");
  // The second command waits for the first one's result.
  EXPECT_EQ(call(port, http::verb::get, kNode + "/commands/queue").body,
            R"({"version":"V023","context":null})");
  // Two heartbeats for command 1; /control/heartbeats later reports them as "1 2".
  EXPECT_EQ(call(port, http::verb::put, kNode + "/commands/1/heartbeat").status, 200);
  EXPECT_EQ(call(port, http::verb::put, kNode + "/commands/1/heartbeat").status, 200);
  // A command that has sent no result yet is not found under /control/results.
  EXPECT_EQ(call(port, http::verb::get, "/control/results/1").status, 404);
  const std::string result =
      R"({"version":"V023","result":{"Ok":{"Docker":{"type":"KillContainer"}}}})";
  EXPECT_EQ(call(port, http::verb::put, kNode + "/commands/1/result", result).status, 200);
  EXPECT_EQ(call(port, http::verb::get, kNode + "/commands/queue").body,
            R"({"version":"V023","context":{"command_id":2,"cluster_name":"local",)"
            R"("node_name":"demo-node","bucket_id":8,"command":)" +
                kList + "}}");

  // Output the node wrote to the job's bucket, read back as a script would.
  EXPECT_EQ(call(port, http::verb::put, "/api/v0/buckets/7/%23stdout", "line 1\n").status, 200);
  EXPECT_EQ(call(port, http::verb::put, "/api/v0/buckets/7/%23stdout/eof").status, 200);
  EXPECT_EQ(call(port, http::verb::get, "/api/v0/buckets/7/%23stdout").body, "line 1\n");

  EXPECT_EQ(call(port, http::verb::get, "/control/results").body, "1 " + result + "\n");
  EXPECT_EQ(call(port, http::verb::get, "/control/results/1").body, result);
  EXPECT_EQ(call(port, http::verb::get, "/control/heartbeats").body, "1 2\n");
  EXPECT_EQ(call(port, http::verb::get, "/control/status").body,
            "{\"version\":\"V021\",\"Ready\":null}\n");

  // The server takes SIGTERM through sigwait and exits 0. Its reporting thread does one more round
  // after the stop, so requests.log holds every request made before the signal.
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.wait_for_exit(10s), 0);
  std::string output = read_file(dir_ / "output");
  EXPECT_NE(output.find("vorn-testserver: listening on http://127.0.0.1:" + std::to_string(port) +
                        "/api/v0\n"),
            std::string::npos)
      << output;
  std::string log = read_file(dir_ / "requests.log");
  EXPECT_NE(log.find("PUT /api/v0/buckets/7/%23stdout 7 bytes: line 1\\x0a\n"), std::string::npos)
      << log;
}

TEST_F(TestServerProgram, StatsCountTheConnectionsAndRequestsSoFar) {
  std::uint16_t port = 0;
  auto server = start(port);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(port, http::verb::post, "/api/v0/client/validate", "{}").status, 200);
  }
  // The stats file is rewritten about every 200 ms, so the test waits for the expected counts. The
  // wait's result is ignored; on a timeout the EXPECT below shows what the file held instead.
  // Three calls on three connections give "connections 3" and "requests 3".
  test_support::wait_for_file(
      dir_ / "stats", [](const std::string& text) { return text == "connections 3\nrequests 3\n"; },
      10s);
  EXPECT_EQ(read_file(dir_ / "stats"), "connections 3\nrequests 3\n");
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.wait_for_exit(10s), 0);
}

TEST_F(TestServerProgram, RefusesBadControlRequestsAndBadArguments) {
  std::uint16_t port = 0;
  auto server = start(port);
  // A bucket id that is not a number, and an empty command body, are both refused with 400.
  EXPECT_EQ(call(port, http::verb::post, "/control/commands/x7", kKill).status, 400);
  EXPECT_EQ(call(port, http::verb::post, "/control/commands/7", "").status, 400);
  EXPECT_EQ(call(port, http::verb::get, "/control/results/1").status, 404);
  // SIGINT ends the server with status 0 just as SIGTERM does.
  ASSERT_TRUE(server.signal(SIGINT));
  EXPECT_EQ(server.wait_for_exit(10s), 0);

  // "--port" is not an option the server knows, so argument parsing fails: the server prints the
  // usage line and exits with 2 before it ever listens.
  auto bad = test_support::ChildProcess::start(
      {test_support::built_file(VORN_TESTSERVER_EXE), "--port"},
      test_support::current_environment(), (dir_ / "bad-output").string());
  EXPECT_EQ(bad.wait_for_exit(10s), 2);
  EXPECT_NE(read_file(dir_ / "bad-output").find("usage: vorn-testserver"), std::string::npos);
}

}  // namespace

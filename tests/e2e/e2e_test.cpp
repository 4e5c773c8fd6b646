// A whole job through the real program: `vorn-desktop --headless -v` as a process of its
// own, signed in to the fake network server and running its commands on the real Docker
// Engine (scripts/engine-up.sh; DOCKER_HOST, TEST_IMAGE and REGISTRY_OPEN from its
// engine.env). Everything is checked on the server's side: the session's exact bodies,
// one result per command, every output byte in its key with its end mark, heartbeats,
// Offline after SIGTERM, and no container left behind.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support/built_file.h"
#include "test_support/fake_server.h"
#include "test_support/job_queue.h"
#include "test_support/process.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::json_string;

const std::string kToken = "e2e-token";
const std::string kNodeId = "0d6f4c2a-9b1e-4f3a-8c5d-7e2b1a9f6c30";
const std::string kMachineId = "3f2c4a9e-8d1b-4c6f-a0e2-5b7d9c1e4f30";
const std::string kEmail = "e2e@example.com";
// The password holds a space and two double quotes, so the login body, compared against
// json_string(kPassword), shows whether the agent escapes them as JSON.
const std::string kPassword = "e2e-secret \"quoted\"";
// These are the exact status bodies. jobs_->statuses() must equal these two and nothing else, in
// this order.
const std::string kReady = R"({"version":"V021","Ready":null})";
const std::string kOffline = R"({"version":"V021","Offline":null})";

// An unset variable and one set to empty both give "", and SetUp treats both as missing.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A file that cannot be opened reads as an empty string rather than an error, so a missing
// agent.log or sysfs entry gives "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- The engine, asked directly over its socket. ---

struct EngineAnswer {
  int status = 0;
  std::string body;
};

// Each call opens a fresh connection to the engine's Unix socket, sends one HTTP/1.1 request (the
// 11) with the API version prefixed to `target`, and returns the status with the whole body. A
// failed connect, write or read throws from Asio or Beast instead of returning a status.
EngineAnswer engine(http::verb verb, const std::string& target, const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string host = env_or_empty("DOCKER_HOST");
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  socket.connect(asio::local::stream_protocol::endpoint(host.substr(std::strlen("unix://"))));
  // An engine that stops answering fails the test at the call, not at ctest's time limit.
  timeval bound{120, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  http::request<http::string_body> request{verb, "/v1.41" + target, 11};
  request.set(http::field::host, "docker");
  for (const auto& [name, value] : headers) request.set(name, value);
  // A body is sent, as JSON, only when it is non-empty. Calls such as start or wait carry no
  // Content-Type.
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // This sets Content-Length from the body, which is 0 when there is none.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67108864 bytes, raised above the parser's default limit so that long listings and
  // push progress still parse.
  parser.body_limit(std::uint64_t{64} << 20);
  http::read(socket, buffer, parser);
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// Only a 200 from inspect counts as existing; a 404 or any other status gives false.
bool container_exists(const std::string& id) {
  return engine(http::verb::get, "/containers/" + id + "/json").status == 200;
}

// Waits for the engine's event `action` ("destroy", ...) of the container `id` since the
// UNIX time `since`, from the engine's own event stream, at most `limit`.
bool wait_for_engine_event(const std::string& id, const std::string& action, std::time_t since,
                           std::chrono::seconds limit) {
  std::string host = env_or_empty("DOCKER_HOST");
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  socket.connect(asio::local::stream_protocol::endpoint(host.substr(std::strlen("unix://"))));
  // The stream never ends by itself: each read is bounded, and so is the whole wait.
  timeval bound{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // The engine's filter form, e.g. {"container":["<id>"],"event":["destroy"]}, which must be
  // percent-encoded before it goes into the query string.
  const std::string filters =
      R"({"container":[)" + json_string(id) + R"(],"event":[)" + json_string(action) + "]}";
  std::string escaped;
  // Each byte that is not a letter or digit becomes %XX in upper-case hex, from its high nibble (c
  // >> 4) and low nibble (c & 15). For example '{' (0x7B) becomes "%7B". Using unsigned char keeps
  // isalnum defined for bytes above 127.
  for (unsigned char c : filters) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  // `since` makes the engine replay past events, so an event that happened before this connection
  // opened is still found.
  http::request<http::empty_body> request{
      http::verb::get, "/v1.41/events?since=" + std::to_string(since) + "&filters=" + escaped, 11};
  request.set(http::field::host, "docker");
  boost::system::error_code ec;
  http::write(socket, request, ec);
  // A failed write ends the wait with false rather than throwing.
  if (ec) return false;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each read_some adds whatever has arrived to the parser's body. A read that outlasts
  // SO_RCVTIMEO sets `ec` and ends the wait with false, so a silent stream cannot hang past
  // `limit`.
  while (std::chrono::steady_clock::now() < deadline) {
    http::read_some(socket, buffer, parser, ec);
    if (ec) return false;
    // The query already filters on this container and action, so any quoted occurrence of the
    // action, e.g. "\"destroy\"", is the wanted event.
    if (parser.get().body().find("\"" + action + "\"") != std::string::npos) return true;
  }
  return false;
}

// --- Facts of this machine, found here on their own, for the capability report. ---

std::string arch() {
  // The machine field, e.g. "x86_64", must equal the "arch" the agent sends in its validate body.
  // If uname fails the result is "unknown".
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "unknown";
}

// These are the values the agent's capability report is expected to carry, worked out here
// independently of the agent.
struct CpuFacts {
  std::string vendor;
  std::string brand;
  std::size_t cores = 0;
};

CpuFacts cpu_facts() {
  CpuFacts facts;
#if defined(__x86_64__) || defined(__i386__)
  // CPUID leaf 0 returns the vendor string across EBX, EDX and ECX, in that order, hence r[1],
  // r[3], r[2]. The 13th byte stays zero as the terminator.
  unsigned r[4] = {};
  __get_cpuid(0, &r[0], &r[1], &r[2], &r[3]);
  char vendor[13] = {};
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  facts.vendor = vendor;
  // Only these two vendors are shortened; any other vendor string is kept as read.
  if (facts.vendor == "GenuineIntel") facts.vendor = "Intel";
  if (facts.vendor == "AuthenticAMD") facts.vendor = "AMD";
  // Leaves 0x80000002 to 0x80000004 each give 16 bytes of the brand across EAX to EDX, 48 bytes in
  // all plus a terminator. Without those leaves, and on non-x86 builds, the brand stays empty.
  if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000004u) {
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
      __get_cpuid(0x80000002u + i, &r[0], &r[1], &r[2], &r[3]);
      std::memcpy(brand + 16 * i, r, 16);
    }
    facts.brand = brand;
  }
#endif
  // Physical cores are the distinct "package/core_id" pairs, so hyperthread siblings count once.
  // For example, four CPUs on two cores of package 0 give two entries. The trailing newlines that
  // read_file keeps are the same on both sides, so they do not change the count.
  std::set<std::string> cores;
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu")) {
    auto name = entry.path().filename().string();
    // Only "cpu" followed by one or more digits passes: "cpu0" and "cpu12" pass, while "cpu",
    // "cpufreq" and "cpuidle" are skipped.
    if (name.rfind("cpu", 0) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos ||
        name.size() == 3) {
      continue;
    }
    auto topology = entry.path() / "topology";
    // A CPU whose directory has no topology/core_id is not counted.
    if (!fs::exists(topology / "core_id")) continue;
    cores.insert(read_file(topology / "physical_package_id") + "/" +
                 read_file(topology / "core_id"));
  }
  facts.cores = cores.size();
  return facts;
}

// --- The job. ---

std::string docker(const std::string& fields) {
  // `fields` must be JSON object members without braces. They are wrapped into the versioned
  // Docker command envelope.
  return R"({"Docker":{"version":"V027",)" + fields + "}}";
}

// Results are compared as whole strings, so the agent's field order and spacing must match this
// form byte for byte.
std::string result_ok(const std::string& docker_result) {
  return R"({"version":"V023","result":{"Ok":{"Docker":)" + docker_result + "}}}";
}

// The container numbers the lines of its standard input on standard output, reports each
// on standard error, leaves a result file for the copy and exits with 3.
const std::string kScript =
    R"(echo "container for node $VORN_NODE_NAME: $GREETING"; n=0; )"
    R"(while read -r line; do n=$((n+1)); echo "line $n: $line"; echo "got $n" >&2; )"
    R"(echo "$line" >> /tmp/lines.txt; sleep 0.3; done; echo "read $n lines" >&2; )"
    R"({ echo "lines received: $n"; cat /tmp/lines.txt; } > /tmp/result.txt; exit 3)";

// Each test gets its own folder, fake server and job queue. TearDown removes whatever is listed in
// containers_ and images_, so tests add an id there as soon as they know it.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // rfind(prefix, 0) == 0 is a starts-with test.
    ASSERT_EQ(env_or_empty("DOCKER_HOST").rfind("unix://", 0), 0u)
        << "run with the engine's variables (scripts/engine-up.sh, engine.env)";
    ASSERT_FALSE(env_or_empty("REGISTRY_OPEN").empty());
    ASSERT_FALSE(env_or_empty("TEST_IMAGE").empty());
    // The folder name carries the PID and the test's name, so the two tests and parallel runs
    // never share one. remove_all clears anything a run with the same PID left behind.
    dir_ = fs::path("/tmp") / ("vorn-e2e-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);

    // The session and the queue must exist before start_agent. The node name given to the queue is
    // the one the container later prints for $VORN_NODE_NAME.
    server_.accept_session(kToken, kNodeId);
    jobs_ = std::make_unique<test_support::JobQueue>(server_, "e2e-node");
  }

  void TearDown() override {
    if (agent_) {
      // The agent is killed before the engine clean-up, so it cannot act on containers while they
      // are being removed.
      agent_->signal(SIGKILL);
      agent_->wait_for_exit(10s);
    }
    for (const auto& id : containers_) {
      // force=1 also removes a running container and v=1 its anonymous volumes. The existence
      // check skips containers that the job has already removed.
      if (container_exists(id)) engine(http::verb::delete_, "/containers/" + id + "?force=1&v=1");
    }
    for (const auto& image : images_) {
      // The status is ignored because the image may already be gone.
      engine(http::verb::delete_, "/images/" + image + "?force=1");
    }
    if (HasFailure()) std::cerr << "--- agent output ---\n" << read_file(dir_ / "agent.log");
    fs::remove_all(dir_);
  }

  void start_agent() {
    auto env =
        test_support::agent_environment(dir_.string(), server_.base_url(), kEmail, kPassword);
    // A fixed machine id lets the registration body be compared exactly.
    env["VORN_MACHINE_ID"] = kMachineId;
    // The agent's output goes to agent.log, which TearDown prints when the test has failed.
    agent_.emplace(test_support::ChildProcess::start(
        {test_support::built_file(VORN_DESKTOP_EXE), "--headless", "-v"}, env,
        (dir_ / "agent.log").string()));
  }

  // Pushes the test image to the open registry under a name of this test's own, and takes
  // the local name away again, so that the job's pull really fetches it.
  std::string image_in_registry() {
    // The PID in the name keeps concurrent runs apart, e.g. "<registry>/vorn-e2e/job-1234" tagged
    // ":1".
    std::string repo =
        env_or_empty("REGISTRY_OPEN") + "/vorn-e2e/job-" + std::to_string(::getpid());
    std::string image = repo + ":1";
    // The image is recorded before any step below can fail, so TearDown still deletes it.
    images_.push_back(image);
    EXPECT_EQ(engine(http::verb::post,
                     "/images/" + env_or_empty("TEST_IMAGE") + "/tag?repo=" + repo + "&tag=1")
                  .status,
              201);
    // A push answers 200 even when it fails, with errors only inside the streamed body, hence the
    // check for "error" below.
    auto push = engine(http::verb::post, "/images/" + repo + "/push?tag=1", "",
                       {{"X-Registry-Auth", "e30="}});
    EXPECT_EQ(push.status, 200);
    EXPECT_EQ(push.body.find("\"error\""), std::string::npos) << push.body;
    // Deleting the local name forces the job's PullImage to fetch from the registry.
    EXPECT_EQ(engine(http::verb::delete_, "/images/" + image).status, 200);
    return image;
  }

  // `id` is set to the queued command's number, which later locates that command's heartbeat and
  // result requests. A missing result returns "" after a failure, so the caller's comparison fails
  // as well.
  std::string run(std::uint64_t bucket, const std::string& command, std::uint64_t& id) {
    id = jobs_->add(bucket, command);
    auto result = jobs_->wait_for_result(id, 180s);
    EXPECT_TRUE(result) << "no result for command " << id << ": " << command;
    return result.value_or("");
  }

  // Where in the recorded requests each one stands, for checks of order.
  std::vector<std::size_t> positions(const std::vector<test_support::RecordedRequest>& all,
                                     const std::string& method, const std::string& path) const {
    // The recorded requests are in arrival order, so comparing two indices compares the order in
    // which the requests arrived.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].method == method && all[i].path == path) out.push_back(i);
    }
    return out;
  }

  fs::path dir_;
  test_support::FakeServer server_;
  std::unique_ptr<test_support::JobQueue> jobs_;
  std::optional<test_support::ChildProcess> agent_;
  std::vector<std::string> containers_;
  std::vector<std::string> images_;
};

TEST_F(EndToEnd, RunsAJobAndReportsEverythingInItsWireForms) {
  const std::string image = image_in_registry();
  // This is the image name without its registry host, e.g. "<registry>/vorn-e2e/job-1234:1" gives
  // "vorn-e2e/job-1234:1". It is used in the pull message check and the final listing check.
  const std::string rest = image.substr(image.find('/') + 1);
  start_agent();
  ASSERT_TRUE(jobs_->wait_for_status(kReady, 60s)) << "the node never reported Ready";
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-capabilities", 0, 60s));

  std::uint64_t pull = 0, create = 0, start = 0, logs = 0, copy = 0, remove = 0;
  // Each command writes to its own bucket so its output keys can be checked apart: 11 pull, 12
  // create, 13 start, 16 logs, 14 copy and 15 remove.
  EXPECT_EQ(run(11, docker(R"("type":"PullImage","image":)" + json_string(image)), pull),
            result_ok(R"({"type":"PullImage"})"));

  std::string created = run(
      12,
      docker(
          R"("type":"CreateContainer","image":)" + json_string(image) +
          R"(,"runtime":"runc","user":null,"ports":[],"env":[["GREETING","hello from the job"]],)"
          R"("open_stdin":true,"stdin_once":true,"attach_stdin":true,"attach_stdout":true,)"
          R"("attach_stderr":true,"tty":false,"command":["sh","-c",)" +
          json_string(kScript) +
          R"(],"host_config":{"network_mode":"none","privileged":false},"name":null,"rm":false)"),
      create);
  std::smatch match;
  // regex_match must cover the whole result, and the container id must be 64 lower-case hex
  // digits.
  std::regex created_form(
      R"re(\{"version":"V023","result":\{"Ok":\{"Docker":\{"type":"CreateContainer","container_id":"([0-9a-f]{64})"\}\}\}\})re");
  ASSERT_TRUE(std::regex_match(created, match, created_form)) << created;
  const std::string container = match[1];
  containers_.push_back(container);
  // Named after the process's instance id and the bucket.
  auto inspected = engine(http::verb::get, "/containers/" + container + "/json");
  std::smatch name;
  ASSERT_TRUE(std::regex_search(inspected.body, name,
                                std::regex(R"re("Name":"/(vorncompute-[A-Za-z0-9_-]{22}-)12")re")))
      << inspected.body;
  // The prefix without the bucket number is searched for in the final container listing, to catch
  // any container this agent instance left.
  const std::string instance_prefix = "/" + name[1].str();

  // The input is queued before the start. "second " and "line\n" arrive as separate pieces, so the
  // script seeing exactly three lines shows the pieces are joined by bytes. The end mark lets the
  // script's read loop finish.
  server_.put_piece(13, "#stdin", "first line\n");
  server_.put_piece(13, "#stdin", "second ");
  server_.put_piece(13, "#stdin", "line\nthird line\n");
  server_.put_eof(13, "#stdin");
  // Exit code 3 is the script's own `exit 3`, passed through as the result.
  EXPECT_EQ(
      run(13,
          docker(R"("type":"StartContainer","container":")" + container + R"(","detach":false)"),
          start),
      result_ok(R"({"type":"StartContainer","exit_code":3})"));
  EXPECT_EQ(run(16,
                docker(R"("type":"StreamContainerLogs","container":")" + container +
                       R"(","stdout":true,"stderr":false,"tail":null)"),
                logs),
            result_ok(R"({"type":"StreamContainerLogs"})"));
  EXPECT_EQ(
      run(14,
          docker(
              R"("type":"CopyFromContainer","container":")" + container +
              R"(","bucket_id":14,"remote_key":"out/result.txt","local_path":"/tmp/result.txt")"),
          copy),
      result_ok(R"({"type":"CopyFromContainer"})"));
  EXPECT_EQ(
      run(15,
          docker(R"("type":"RemoveContainer","container":")" + container + R"(","force":false)"),
          remove),
      result_ok(R"({"type":"RemoveContainer"})"));

  // The agent must exit with status 0 after SIGTERM, within 20 s.
  ASSERT_TRUE(agent_->signal(SIGTERM));
  EXPECT_EQ(agent_->wait_for_exit(20s), 0);
  const auto all = server_.requests();

  // The session's exact bodies.
  const std::string validate = R"({"app":"vorn-desktop","channel":"stable","os":"linux","arch":)" +
                               json_string(arch()) + R"(,"version":"0.28.0"})";
  auto validations = server_.requests("POST", "/client/validate");
  ASSERT_FALSE(validations.empty());
  for (const auto& r : validations) {
    EXPECT_EQ(r.body, validate);
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  auto logins = server_.requests("POST", "/auth/login");
  // A second login would mean the session started over.
  ASSERT_EQ(logins.size(), 1u) << "the session started over";
  EXPECT_EQ(logins[0].body, R"({"version":"V018","email":)" + json_string(kEmail) +
                                R"(,"password":)" + json_string(kPassword) + "}");
  EXPECT_EQ(logins[0].header("Authorization"), std::nullopt);
  auto registrations = server_.requests("POST", "/nodes/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].body, R"({"version":"V021","machine_id":")" + kMachineId + R"("})");
  EXPECT_EQ(registrations[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(jobs_->statuses(), (std::vector<std::string>{kReady, kOffline}));
  auto statuses = server_.requests("POST", "/nodes/*/update-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().path, "/nodes/" + kNodeId + "/update-status");
  // Offline is the node's last word.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->path.rfind("/nodes/", 0) != 0) continue;
    EXPECT_EQ(it->path, "/nodes/" + kNodeId + "/update-status");
    EXPECT_EQ(it->body, kOffline);
    break;
  }
  auto reports = server_.requests("POST", "/nodes/*/update-capabilities");
  ASSERT_EQ(reports.size(), 1u);
  CpuFacts cpu = cpu_facts();
  EXPECT_EQ(reports[0].body,
            R"({"version":"V028","docker":{"cpu":{"vendor":)" + json_string(cpu.vendor) +
                R"(,"brand":)" + json_string(cpu.brand) + R"(,"physical_core_count":)" +
                std::to_string(cpu.cores) +
                R"(},"gpus":[],"memory":{"version":"MemoryCapabilities","total_memory":0,)"
                R"("total_swap":0}},"client_version":"0.28.0"})");
  // Every node and bucket request must carry the session token, not just the first ones.
  for (const auto& r : all) {
    if (r.path.rfind("/nodes/" + kNodeId, 0) == 0 || r.path.rfind("/buckets/", 0) == 0) {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken) << r.method << " " << r.path;
    }
  }

  // One result per command, each after the command's first heartbeat; the long-running
  // start beat more than once.
  EXPECT_EQ(jobs_->results().size(), 6u);
  for (std::uint64_t id : {pull, create, start, logs, copy, remove}) {
    std::string base = "/nodes/" + kNodeId + "/commands/" + std::to_string(id);
    auto results = positions(all, "PUT", base + "/result");
    auto beats = positions(all, "PUT", base + "/heartbeat");
    ASSERT_EQ(results.size(), 1u) << "command " << id;
    ASSERT_FALSE(beats.empty()) << "command " << id;
    // The first heartbeat must come before the result.
    EXPECT_LT(beats.front(), results.front()) << "command " << id;
  }
  // The script sleeps 0.3 s per line, which keeps the start running long enough for more than one
  // heartbeat.
  EXPECT_GE(jobs_->heartbeats(start), 2u);

  // Every output byte in its key, in order, then its one end mark after the last piece.
  auto check_key = [&](std::uint64_t bucket, const std::string& key, const std::string& escaped,
                       std::optional<std::string> content) -> std::size_t {
    SCOPED_TRACE(std::to_string(bucket) + " " + key);
    std::string path = "/buckets/" + std::to_string(bucket) + "/" + escaped;
    auto data = positions(all, "PUT", path);
    auto eof = positions(all, "PUT", path + "/eof");
    EXPECT_TRUE(server_.has_eof(bucket, key));
    for (const auto& piece : server_.pieces(bucket, key)) EXPECT_FALSE(piece.empty());
    if (content) {
      EXPECT_EQ(server_.content(bucket, key), *content);
    }
    if (eof.size() != 1) {
      ADD_FAILURE() << eof.size() << " end marks";
      return all.size();
    }
    if (!data.empty()) {
      EXPECT_LT(data.back(), eof.front());
    }
    return eof.front();
  };
  // The pull output's content is not compared because its progress varies. Its first piece names
  // the image, each middle piece starts with '\r' to overwrite a progress line, and the last piece
  // is "\n".
  check_key(11, "#stdout", "%23stdout", std::nullopt);
  auto pulled = server_.pieces(11, "#stdout");
  ASSERT_GE(pulled.size(), 2u);
  EXPECT_EQ(pulled.front(), "Pulling image '" + rest + "'\n");
  EXPECT_EQ(pulled.back(), "\n");
  for (std::size_t i = 1; i + 1 < pulled.size(); ++i) EXPECT_EQ(pulled[i].front(), '\r');
  // Standard error still needs its end mark even though it stays empty.
  check_key(11, "#stderr", "%23stderr", "");
  EXPECT_TRUE(server_.keys(12).empty()) << "creation writes no output";
  auto out_eof = check_key(13, "#stdout", "%23stdout",
                           "container for node e2e-node: hello from the job\n"
                           "line 1: first line\nline 2: second line\nline 3: third line\n");
  auto err_eof = check_key(13, "#stderr", "%23stderr", "got 1\ngot 2\ngot 3\nread 3 lines\n");
  auto start_result =
      positions(all, "PUT", "/nodes/" + kNodeId + "/commands/" + std::to_string(start) + "/result");
  // Both output streams must be closed before the start command reports its result.
  EXPECT_LT(out_eof, start_result.front());
  EXPECT_LT(err_eof, start_result.front());
  // The server marked the end of stdin itself in the test, so no end mark from the agent may
  // appear there.
  EXPECT_TRUE(positions(all, "PUT", "/buckets/13/%23stdin/eof").empty())
      << "an input that ended by itself is not marked again";
  // The log's standard output only, as the query asked.
  check_key(16, "#stdout", "%23stdout",
            "container for node e2e-node: hello from the job\n"
            "line 1: first line\nline 2: second line\nline 3: third line\n");
  check_key(16, "#stderr", "%23stderr", "");
  check_key(14, "out/result.txt", "out%2Fresult.txt",
            "lines received: 3\nfirst line\nsecond line\nthird line\n");

  // Nothing of the job is left in the engine.
  EXPECT_FALSE(container_exists(container));
  auto listed = engine(http::verb::get, "/containers/json?all=1");
  EXPECT_EQ(listed.body.find(instance_prefix), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find(rest), std::string::npos) << listed.body;
}

TEST_F(EndToEnd, ClearsAwayJobContainersFinishedMoreThanAMinuteAgo) {
  // The label and the name make this look like a job container. Start returns 204 and wait blocks
  // until the container exits, so it comes back already exited.
  auto make_exited = [&](const std::string& name) {
    auto created =
        engine(http::verb::post, "/containers/create?name=" + name,
               R"({"Image":)" + json_string(env_or_empty("TEST_IMAGE")) +
                   R"(,"Cmd":["true"],"Labels":{"vorncompute":"true","auto_remove":"false"}})");
    EXPECT_EQ(created.status, 201) << created.body;
    std::smatch id;
    EXPECT_TRUE(std::regex_search(created.body, id, std::regex(R"re("Id":"([0-9a-f]{64})")re")));
    containers_.push_back(id[1]);
    EXPECT_EQ(engine(http::verb::post, "/containers/" + id[1].str() + "/start").status, 204);
    EXPECT_EQ(engine(http::verb::post, "/containers/" + id[1].str() + "/wait").status, 200);
    return id[1].str();
  };
  const std::string tag = std::to_string(::getpid());
  const std::string old_one = make_exited("vorn-e2e-old-" + tag);
  // Past the clean-up's minute of grace; nothing shorter shows it. The grace is measured
  // between the engine's finish times and the agent's wall clock, two real clocks of other
  // processes: no event and no clock of the test's can stand for the minute.
  std::this_thread::sleep_for(62s);
  // This container finishes only seconds before the agent starts, well inside the minute of grace.
  const std::string recent = make_exited("vorn-e2e-recent-" + tag);

  // time() and the events query both count whole seconds, so starting one second early still
  // includes a destroy made in the agent's first second.
  const std::time_t before_agent = std::time(nullptr) - 1;
  start_agent();
  // A capability report shows the agent is up, but the clean-up may still be running, hence the
  // wait for the destroy event.
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-capabilities", 0, 60s));
  EXPECT_TRUE(wait_for_engine_event(old_one, "destroy", before_agent, 30s));
  EXPECT_FALSE(container_exists(old_one));
  EXPECT_TRUE(container_exists(recent)) << "a container that finished within the minute stays";

  ASSERT_TRUE(agent_->signal(SIGTERM));
  EXPECT_EQ(agent_->wait_for_exit(20s), 0);
  // Offline was already sent before the exit, so a short wait is enough.
  EXPECT_TRUE(jobs_->wait_for_status(kOffline, 1s));
}

}  // namespace

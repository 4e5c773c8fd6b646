// The executable run as a process against the fake server, with its per-user folders in
// a folder of the test's own.
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_environment.h"
#include "json/reader.h"
#include "test_support/fake_engine.h"
#include "test_support/fake_server.h"
#include "test_support/file_wait.h"
#include "test_support/process.h"
#include "test_support/silent_bus.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeServer;
using test_support::Reply;
using testing::HasSubstr;
using testing::Not;

using test_support::read_file;
using vorn_desktop::testing_env::count_of;
using vorn_desktop::testing_env::kExe;
using vorn_desktop::testing_env::kNodeId;
constexpr const char* kOffline = R"({"version":"V021","Offline":null})";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `parts` occur in `text` in this order.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// When the text log's last line ending in `message` was written: its UTC time stamp
// ("2024-05-06T07:08:09.123456Z  INFO target: message"), to the microsecond.
std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& text,
                                                               const std::string& message) {
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    if (!line.ends_with(": " + message)) continue;
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) +
           std::chrono::microseconds(micros);
  }
  return std::nullopt;
}

// The longest gap between the arrivals of `requests`, counting from `since` (and to `until`,
// when given): how long the agent went without sending any of them.
std::chrono::milliseconds longest_gap(
    const std::vector<test_support::RecordedRequest>& requests,
    std::chrono::steady_clock::time_point since,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  auto previous = since;
  std::chrono::steady_clock::duration longest{};
  for (const auto& request : requests) {
    if (request.received_at < since) continue;
    longest = std::max(longest, request.received_at - previous);
    previous = request.received_at;
  }
  if (until) longest = std::max(longest, *until - previous);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The secret store's helpers whose environment holds `setting` (the variable that places
// their session bus, "NAME=value"): processes named as the helper.
std::vector<int> helpers_with(const std::string& setting) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.rfind("vorn-secret-store", 0) != 0) continue;
    std::string environ = read_file(entry.path() / "environ");
    if (environ.find(setting + '\0') != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Whether the process has blocked its stop signals: from then on a signal is the agent's
// to handle, not the default action's.
bool stop_signals_blocked(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ull << (SIGINT - 1))) && (mask & (1ull << (SIGTERM - 1)));
    }
  }
  return false;
}

// The libraries the process maps: file name to path.
std::map<std::string, fs::path> mapped_libraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::map<std::string, fs::path> libraries;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const fs::path path = line.substr(slash);
    const std::string name = path.filename();
    if (name.find(".so") != std::string::npos) libraries[name] = path;
  }
  return libraries;
}

// The agent as a process, its standard output and error in files of their own.
class AgentProcess {
 public:
  AgentProcess(const fs::path& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const fs::path& out,
               const fs::path& err)
      : out_(out), err_(err), child_(start(exe, args, env, out, err)) {}

  int pid() const { return child_.pid(); }
  void send(int signal) { child_.signal(signal); }
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
    return child_.wait_for_exit(timeout);
  }
  std::string stdout_text() const { return read_file(out_); }
  std::string stderr_text() const { return read_file(err_); }
  bool wait_for_stdout(const std::string& text) const {
    return test_support::wait_for_file(
        out_, [&](const std::string& out) { return out.find(text) != std::string::npos; }, 20s);
  }

 private:
  static test_support::ChildProcess start(const fs::path& exe, std::vector<std::string> args,
                                          const std::map<std::string, std::string>& env,
                                          const fs::path& out, const fs::path& err) {
    args.insert(args.begin(), exe.string());
    return test_support::ChildProcess::start(args, env, out.string(), err.string());
  }
  fs::path out_, err_;
  test_support::ChildProcess child_;
};

class Agent : public testing::Test {
 protected:
  Agent() {
    // Beside the executable, so that hard links to it can be made.
    std::string pattern = (kExe.parent_path() / "agent-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    server_.accept_session("t1", kNodeId);
  }
  ~Agent() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::unique_ptr<AgentProcess> start(
      const std::vector<std::string>& args,
      std::map<std::string, std::optional<std::string>> changes = {}, const fs::path& exe = kExe) {
    // Unset unless a test sets them: the test that no option comes from the environment does.
    changes.try_emplace("HEADLESS", std::nullopt);
    changes.try_emplace("AUTO_UPDATE", std::nullopt);
    auto env = vorn_desktop::testing_env::agent_environment(root_, server_.base_url(), changes);
    ++runs_;
    return std::make_unique<AgentProcess>(exe, args, env,
                                          root_ / ("stdout-" + std::to_string(runs_)),
                                          root_ / ("stderr-" + std::to_string(runs_)));
  }

  // The executable under another file name.
  fs::path exe_named(const std::string& name) {
    fs::path link = root_ / name;
    std::error_code error;
    fs::create_hard_link(kExe, link, error);
    if (error) fs::copy_file(kExe, link);
    return link;
  }

  fs::path logs_dir() const { return root_ / "data" / "Vorn Compute" / "data" / "logs"; }

  // The content of every file with this prefix, oldest hour first.
  std::string log_text(const std::string& prefix) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(logs_dir())) {
      std::string name = entry.path().filename();
      if (name.substr(0, name.rfind('.')) == prefix) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) text += read_file(f);
    return text;
  }

  std::vector<std::string> status_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.requests("POST", "/nodes/*/update-status"))
      bodies.push_back(r.body);
    return bodies;
  }

  // Stops the agent with `signal` once its node polls the command queue; the time it took
  // to end.
  std::chrono::steady_clock::duration stop_running_agent(AgentProcess& agent, int signal) {
    EXPECT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 0, 30s))
        << agent.stdout_text() << agent.stderr_text();
    auto sent = std::chrono::steady_clock::now();
    agent.send(signal);
    EXPECT_EQ(agent.wait(20s), 0) << agent.stdout_text() << agent.stderr_text();
    return std::chrono::steady_clock::now() - sent;
  }

  // On the agent's own clock: from the stop's request to its last log line, the waits
  // ended in time to leave the exit its share of `bound` (a twentieth of it, and at most a
  // quarter of a second), and none of them gave up on work still under way.
  void expect_stop_within(std::chrono::milliseconds bound) const {
    const std::string text = log_text("vorn-worker");
    const auto asked = logged_at(text, "Stopping worker");
    const auto finished = logged_at(text, "Worked thread finished");
    ASSERT_TRUE(asked && finished) << text;
    const auto exit_share = std::min<std::chrono::milliseconds>(bound / 20, 250ms);
    EXPECT_LE(*finished - *asked, bound - exit_share) << text;
    EXPECT_THAT(text, Not(HasSubstr("outlasted the stop bound")));
  }

  fs::path root_;
  int runs_ = 0;
  FakeServer server_;
};

TEST_F(Agent, VersionAndHelpArePrintedAndNothingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {{"--version"}, {"vorn-desktop", "0.28.0"}},
      {{"-V"}, {"0.28.0"}},
      {{"--help"},
       {"--auto-update", "--use-latest", "Increase logging verbosity", "Decrease logging verbosity",
        "--headless"}},
      {{"-h", "--headless"}, {"--headless"}},
  };
  for (const auto& c : cases) {
    auto agent = start(c.args);
    EXPECT_EQ(agent->wait(), 0) << testing::PrintToString(c.args);
    for (const auto& part : c.parts) EXPECT_THAT(agent->stdout_text(), HasSubstr(part));
    EXPECT_EQ(agent->stderr_text(), "");
  }
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Agent, UsageErrorsExitWithTwoBeforeAnythingRuns) {
  const std::vector<std::string> cases[] = {
      {"--bogus", "--headless"}, {"--headless", "-v", "-q"}, {"--headless", "-q", "--verbose"},
      {"--headless=true"},       {"--headless", "-vv=3"},    {"--headless", "extra"},
  };
  for (const auto& args : cases) {
    auto agent = start(args);
    EXPECT_EQ(agent->wait(), 2) << testing::PrintToString(args);
    EXPECT_NE(agent->stderr_text(), "") << testing::PrintToString(args);
  }
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Agent, WithoutHeadlessTheTrayRunsAndWithoutADisplayThatIsAFatalStop) {
  // Variables named after the options stand in for nothing: the tray is tried.
  auto agent = start({"-vv", "--auto-update"}, {{"HEADLESS", "true"},
                                                {"AUTO_UPDATE", "true"},
                                                {"DISPLAY", std::nullopt},
                                                {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(agent->wait(), 101);
  EXPECT_THAT(agent->stderr_text(),
              HasSubstr("The tray application cannot be run: cannot open the display\n"));
  EXPECT_THAT(agent->stdout_text(), Not(HasSubstr("Running in headless mode")));
}

TEST_F(Agent, HeadlessMapsNoGuiLibrary) {
  auto agent = start({"--headless"});
  // Past its start-up: signed in, capabilities reported, polling.
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/*/update-capabilities", 0, 30s))
      << agent->stdout_text() << agent->stderr_text();
  ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 0, 30s));
  const auto libraries = mapped_libraries(agent->pid());
  EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                          [](const auto& entry) { return entry.first.starts_with("libcurl"); }));
  // Nor the GLib stack: the secret store's libsecret is loaded by its helper process
  // only. Nor libarchive, loaded by the first copy out of a container or update.
  for (const auto& [name, path] : libraries) {
    for (const char* unwanted : {"libgtk", "libgdk", "libayatana", "libdbusmenu", "libcairo",
                                 "libpango", "libatk", "libX", "libxcb", "libsecret", "libglib",
                                 "libgobject", "libgio", "libarchive", "libxml2", "libicu"}) {
      EXPECT_FALSE(name.starts_with(unwanted)) << name;
    }
  }
  stop_running_agent(*agent, SIGTERM);
}

// The dynamic loader looks in LD_LIBRARY_PATH first: a folder there holding a file under
// the name of one of the tray's libraries stands for a machine whose library is broken.
TEST_F(Agent, ATrayWhoseDesktopLibrariesCannotBeLoadedIsAFatalStop) {
  // A real library without any of the tray's entry points.
  fs::path zlib;
  for (const auto& [name, path] : mapped_libraries(::getpid())) {
    if (name.starts_with("libz.so")) zlib = path;
  }
  ASSERT_FALSE(zlib.empty());
  struct Case {
    std::string library;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const fs::path shadow = root_ / "lib";
  const Case cases[] = {
      {"libgtk-3.so.0", [](const fs::path& file) { std::ofstream(file) << "not a library"; },
       "The tray application cannot be run: cannot load a desktop library: " +
           (shadow / "libgtk-3.so.0").string() + ": "},
      {"libayatana-appindicator3.so.1", [&](const fs::path& file) { fs::copy_file(zlib, file); },
       "The tray application cannot be run: the desktop library libayatana-appindicator3.so.1 "
       "has no entry point app_indicator_new\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(shadow);
    fs::create_directories(shadow);
    c.make(shadow / c.library);
    auto agent = start({}, {{"LD_LIBRARY_PATH", shadow.string()}});
    EXPECT_EQ(agent->wait(), 101) << c.library;
    EXPECT_THAT(agent->stderr_text(), HasSubstr(c.message)) << c.library;
  }
}

TEST_F(Agent, AnotherExecutableNameIsAFatalStop) {
  for (const std::string name : {"Vorn-Desktop", "vorn-desktop2", "agent"}) {
    auto agent = start({"--headless", "-vv"}, {}, exe_named(name));
    EXPECT_EQ(agent->wait(), 101) << name;
    EXPECT_EQ(
        agent->stderr_text(),
        "Executable name should be 'vorn-service' or 'vorn-desktop'. Found: '" + name + "'\n");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Agent, FullSessionLogsToTheConsoleAndTheThreeFilesAndStopsInOrderOnCtrlC) {
  auto agent = start({"--headless", "-vv"});
  ASSERT_TRUE(agent->wait_for_stdout("Running in headless mode")) << agent->stdout_text();
  auto took = stop_running_agent(*agent, SIGINT);
  EXPECT_LT(took, 2s);

  const std::string out = agent->stdout_text();
  // The main thread's and the worker thread's lines, each in their order; the worker
  // thread has ended before main's last line.
  EXPECT_TRUE(in_order(out, {" INFO vorn_desktop: Running in headless mode, auto-update=false\n",
                             " INFO provider::worker: Stopping worker\n",
                             " INFO vorn_desktop: Headless loop finished\n",
                             " INFO vorn_desktop: Worked thread finished\n"}))
      << out;
  EXPECT_TRUE(in_order(out, {" INFO provider::worker: Worker thread started\n",
                             " INFO provider::worker: Stopping worker\n",
                             " INFO provider::worker: Worker thread stopped\n",
                             " INFO vorn_desktop: Worked thread finished\n"}))
      << out;
  EXPECT_EQ(agent->stderr_text(), "");
  ASSERT_FALSE(status_bodies().empty());
  EXPECT_EQ(status_bodies().back(), kOffline);

  // The text file: the console's lines behind a UTC time stamp, no colour.
  const std::string text = log_text("vorn-worker");
  const std::regex stamped(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vorn_desktop: Worked thread finished)");
  EXPECT_TRUE(std::regex_search(text, stamped)) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  // The JSON file: one record a line, Bunyan keys in order.
  bool found = false;
  for (const auto& line : lines_of(log_text("vorn-worker-bunyan"))) {
    auto record = json::parse(line);
    ASSERT_TRUE(record) << line;
    std::vector<std::string> keys;
    for (const auto& member : record->as_object()) keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "name", "msg", "level", "hostname", "pid",
                                              "time", "target", "line", "file"}));
    EXPECT_EQ(record->find("name")->as_string(), "vorn-worker");
    EXPECT_EQ(record->find("pid")->as_unsigned(), static_cast<unsigned>(agent->pid()));
    if (record->find("msg")->as_string() == "Worked thread finished") {
      found = true;
      EXPECT_EQ(record->find("level")->as_unsigned(), 30u);
      EXPECT_EQ(record->find("target")->as_string(), "vorn_desktop");
      EXPECT_TRUE(record->find("line")->is_integer());
      EXPECT_THAT(record->find("file")->as_string(), HasSubstr("start_up.cpp"));
    }
  }
  EXPECT_TRUE(found);

  // The error file: only the JSON file's ERROR records.
  std::string json = log_text("vorn-worker-bunyan");
  for (const auto& line : lines_of(log_text("vorn-worker-bunyan-err"))) {
    EXPECT_THAT(line, HasSubstr(R"("level":50,)"));
    auto cut = [](const std::string& l) { return l.substr(0, l.find(R"(,"time":)")); };
    EXPECT_THAT(json, HasSubstr(cut(line)));
  }
}

TEST_F(Agent, SigtermAndAClosedTerminalStopTheAgentAsCtrlCDoes) {
  for (int signal : {SIGTERM, SIGHUP}) {
    server_.clear_requests();
    auto agent = start({"--headless", "-vv"});
    auto took = stop_running_agent(*agent, signal);
    EXPECT_LT(took, 2s) << signal;
    EXPECT_TRUE(in_order(agent->stdout_text(),
                         {"Stopping worker", "Headless loop finished", "Worked thread finished"}))
        << agent->stdout_text();
    EXPECT_TRUE(
        in_order(agent->stdout_text(), {"Worker thread stopped", "Worked thread finished"}));
    ASSERT_FALSE(status_bodies().empty());
    EXPECT_EQ(status_bodies().back(), kOffline);
  }
}

TEST_F(Agent, TwoCtrlCLogStoppingTwiceAndStillEndInOrder) {
  // The registration never answers: after the first signal the worker gives its request
  // a grace of two seconds, in which the second signal comes.
  server_.on("POST", "/nodes/register").reply(Reply::never());
  auto agent = start({"--headless", "-vv"});
  ASSERT_TRUE(server_.wait_for("POST", "/nodes/register", 0, 30s));
  agent->send(SIGINT);
  ASSERT_TRUE(agent->wait_for_stdout("Stopping worker"));
  agent->send(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0);
  const std::string out = agent->stdout_text();
  EXPECT_EQ(count_of(out, "INFO provider::worker: Stopping worker\n"), 2u) << out;
  EXPECT_TRUE(in_order(out, {"Headless loop finished", "Worked thread finished"})) << out;
  EXPECT_TRUE(in_order(out, {"Worker thread stopped", "Worked thread finished"})) << out;
}

TEST_F(Agent, CtrlCDuringStartUpIsKeptUntilTheWorkerStarts) {
  // The server never answers the first validation: the worker is not yet past its first
  // step when the signal comes, and may not even have started.
  server_.on("POST", "/client/validate").reply(Reply::never());
  auto agent = start({"--headless", "-vv"});
  // The mask is set inside the process before it says or asks anything: no event shows
  // it, only a look at /proc, again every millisecond.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!stop_signals_blocked(agent->pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  agent->send(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
  EXPECT_TRUE(in_order(agent->stdout_text(),
                       {"Stopping worker", "Headless loop finished", "Worked thread finished"}))
      << agent->stdout_text();
}

TEST_F(Agent, TheLevelTextFollowsTheCountedFlags) {
  struct Case {
    std::vector<std::string> args;
    bool info_lines;
  };
  const Case cases[] = {
      {{"--headless"}, false},
      {{"--headless", "-v"}, false},
      {{"--headless", "-vv"}, true},
      {{"--headless", "-q", "--use-latest"}, false},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    auto agent = start(c.args);
    stop_running_agent(*agent, SIGTERM);
    EXPECT_EQ(agent->stdout_text().find(" INFO ") != std::string::npos, c.info_lines)
        << testing::PrintToString(c.args) << agent->stdout_text();
  }
}

TEST_F(Agent, AnAcceptedNameWithAnExtensionRunsAsThatApplication) {
  auto agent = start({"--headless", "-vv"}, {}, exe_named("vorn-service.bin"));
  stop_running_agent(*agent, SIGTERM);
  EXPECT_THAT(agent->stdout_text(), HasSubstr("Worked thread finished"));
}

TEST_F(Agent, AStopAgainstAServerThatNeverAnswersEndsWithinTheStopBound) {
  // The server takes every request and answers none once a command was handed out: the
  // command's result, the next poll and the Offline report hang. With the bound set to
  // 1 s the agent ends within it, plus a margin for a loaded machine (the bound used to
  // be 2 s for the step, then 5 s for the report).
  const std::string command =
      R"({"version":"V023","context":{"command_id":3,"cluster_name":"c","node_name":"n",)"
      R"("bucket_id":7,"command":{"Docker":{"version":"V027","type":"ListContainers","all":true}}}})";
  server_.on("GET", "/nodes/*/commands/queue")
      .reply(Reply::json(200, command))
      .then(Reply::never());
  server_.on("POST", "/nodes/*/update-status").reply(Reply::empty(200)).then(Reply::never());
  server_.faults("PUT", "/nodes/*/commands/*/result").hang();
  auto agent = start({"--headless", "-vv"}, {{"VORN_STOP_TIMEOUT", "1"}});
  ASSERT_TRUE(server_.wait_for("PUT", "/nodes/*/commands/*/result", 0, 30s))
      << agent->stdout_text();
  ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 1, 30s));
  auto sent = std::chrono::steady_clock::now();
  agent->send(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2500ms);
  EXPECT_EQ(server_.requests("POST", "/nodes/*/update-status").size(), 2u);
  const std::string out = agent->stdout_text();
  EXPECT_THAT(out, HasSubstr("Failed to bring node offline: "));
  EXPECT_TRUE(in_order(out, {"Stopping worker", "Worker thread stopped", "Worked thread finished"}))
      << out;
}

// The bound is the whole stop, from the signal to the end of the process: a result whose
// try never ends when the signal comes, or which waits for its next try then, gets what
// the worker's share of the bound leaves, so that the run time's shut-down, the joins and
// the log's last lines still end within it; and the node is reported Offline.
TEST_F(Agent, AStopWhileAResultIsStillBeingTriedEndsWithinTheStopBoundWithOfflineSent) {
  const std::string command =
      R"({"command_id":3,"cluster_name":"c","node_name":"n","bucket_id":7,)"
      R"("command":{"Docker":{"version":"V027","type":"ListContainers","all":true}}})";
  const auto bound = 3s;
  struct Case {
    const char* what;
    std::size_t refusals;  // tries answered 500 before the one that hangs
  };
  const Case cases[] = {
      {"its first try hangs", 0},
      {"it was refused and waits for its next try", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear_requests();
    server_.queue_commands({command});
    auto faults = server_.faults("PUT", "/nodes/*/commands/*/result");
    if (c.refusals > 0) faults.status(500, c.refusals);
    faults.hang();
    auto agent = start({"--headless", "-vv"}, {{"VORN_STOP_TIMEOUT", "3"}});
    ASSERT_TRUE(server_.wait_for("PUT", "/nodes/*/commands/*/result", c.refusals, 30s))
        << agent->stdout_text();
    auto sent = std::chrono::steady_clock::now();
    agent->send(SIGTERM);
    EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
    auto took = std::chrono::steady_clock::now() - sent;
    // Measured here, the end comes with this process's own wake-up on a busy machine: that
    // catches only a stop that ignores its bound.
    EXPECT_LT(took, bound + 2s);
    // On the agent's own clock: its last line came with room left in the bound for the
    // writers' flush and the exit, and the worker before it gave the shut-down its share.
    const std::string text = log_text("vorn-worker");
    const auto asked = logged_at(text, "Stopping worker");
    const auto stopped = logged_at(text, "Worker thread stopped");
    const auto finished = logged_at(text, "Worked thread finished");
    ASSERT_TRUE(asked && stopped && finished) << text;
    EXPECT_LT(*stopped - *asked, bound - 100ms);
    EXPECT_LT(*finished - *asked, bound - 100ms);
    EXPECT_EQ(faults.pending(), 0u);
    ASSERT_FALSE(status_bodies().empty());
    EXPECT_EQ(status_bodies().back(), kOffline);
  }
}

// A secret store that never answers (a session bus that accepts and says nothing) when
// credentials.yml changes: the reload's helper waits on it, the worker goes on polling
// meanwhile with the values in force, and a stop ends the process within its bound, the
// node reported Offline, without waiting for the helper.
TEST_F(Agent, ASecretStoreThatNeverAnswersHoldsUpNeitherThePollsNorTheStop) {
  test_support::TempDir bus_dir;
  // No bus at first: the agent starts as on a machine without a secret store. The bus
  // comes later where GDBus looks for one without an address, the runtime folder.
  auto agent = start({"--headless", "-vv"}, {{"VORN_STOP_TIMEOUT", "3"},
                                             {"VORN_SECRET_STORE_TIMEOUT", "600"},
                                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                             {"XDG_RUNTIME_DIR", bus_dir.path().string()},
                                             {"DISPLAY", std::nullopt}});
  ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 0, 30s)) << agent->stdout_text();
  test_support::SilentBus bus(bus_dir.path() / "bus");
  ASSERT_TRUE(bus.ready());
  const fs::path credentials = root_ / "config" / "Vorn Compute" / "config" / "credentials.yml";
  ASSERT_TRUE(fs::exists(credentials));
  { std::ofstream(credentials) << "---\nemail: user@example.com\npassword: changed\n"; }
  fs::last_write_time(credentials, fs::file_time_type::clock::now() + 1s);
  ASSERT_TRUE(bus.wait_for_connections(1, 30s)) << agent->stdout_text();
  const std::size_t polled = server_.requests("GET", "/nodes/*/commands/queue").size();
  EXPECT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", polled + 5, 20s))
      << "the worker stopped polling while the secret store hung";

  const auto sent = std::chrono::steady_clock::now();
  agent->send(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
  const auto took = std::chrono::steady_clock::now() - sent;
  // Only a stop that ignores its bound shows on this process's clock; the agent's own
  // log times show whether it kept it.
  EXPECT_LT(took, 3s + 2s);
  expect_stop_within(3s);
  std::printf("SIGTERM to end: %lld ms\n", ms(took));
  ASSERT_FALSE(status_bodies().empty());
  EXPECT_EQ(status_bodies().back(), kOffline);
}

// The folder that hangs, as a home folder on a network or FUSE mount whose server has
// stopped answering: every call on it waits while the test's flag file exists
// (tests/support's hang_folder library). The flag goes at the latest after `limit`, as a
// mount's server may come back; a stop that waits for the folder then takes that long.
class HungFolder {
 public:
  HungFolder(fs::path folder, fs::path dir, std::chrono::seconds limit)
      : folder_(std::move(folder)), flag_(dir / "hung"), waiting_(dir / "waiting"), limit_(limit) {}
  ~HungFolder() { come_back(); }

  // What the agent's environment needs for it.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"LD_PRELOAD", test_support::built_file(VORN_HANG_FOLDER)},
            {"VORN_HANG_UNDER", folder_.string()},
            {"VORN_HANG_WHILE", flag_.string()},
            {"VORN_HANG_WAITING", waiting_.string()}};
  }
  void hang() {
    test_support::write_file(flag_, "");
    at_ = std::chrono::steady_clock::now();
    back_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, at_ + limit_, [this] { return back_now_; });
      std::error_code ignored;
      fs::remove(flag_, ignored);
    });
  }
  // Once a call of the agent waits in the folder.
  bool wait_for_a_call() const {
    return test_support::wait_for_file(
        waiting_, [](const std::string&) { return true; }, 30s);
  }
  void come_back() {
    {
      std::lock_guard lock(mutex_);
      back_now_ = true;
    }
    changed_.notify_all();
    if (back_.joinable()) back_.join();
  }
  std::chrono::steady_clock::time_point hung_at() const { return at_; }
  // Whether a call of the agent has waited in the folder.
  bool called() const { return fs::exists(waiting_); }

 private:
  fs::path folder_, flag_, waiting_;
  std::chrono::seconds limit_;
  std::chrono::steady_clock::time_point at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool back_now_ = false;
  std::thread back_;
};

// A configuration folder that hangs every call while a command runs: the agent's thread
// never waits for it, so the command's heartbeats and the node's polls go on, and a stop
// ends the process within its bound with the node reported Offline, the look at the
// folder left behind.
TEST_F(Agent, AConfigurationFolderThatHangsHoldsUpNeitherTheWorkNorTheStop) {
  // The command's engine call ends only when the test lets it: its heartbeats go on
  // meanwhile. What the engine's thread waits on outlives the engine; the release comes
  // before the engine's end, which waits for that thread.
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  test_support::FakeEngine engine;
  engine.on("GET", "/containers/json", [&](const test_support::EngineRequest&) {
    std::unique_lock lock(mutex);
    released_changed.wait(lock, [&] { return released; });
    return test_support::EngineReply::json(200, "[]");
  });
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  } release{mutex, released_changed, released};
  server_.queue_commands({R"({"command_id":3,"cluster_name":"c","node_name":"n","bucket_id":7,)"
                          R"("command":{"Docker":{"version":"V027","type":"ListContainers",)"
                          R"("all":true}}})"});
  const auto bound = 3s;
  HungFolder folder(root_ / "config" / "Vorn Compute" / "config", root_, 12s);
  auto changes = folder.environment();
  changes["DOCKER_HOST"] = engine.host();
  changes["VORN_STOP_TIMEOUT"] = "3";
  auto agent = start({"--headless", "-vv"}, changes);
  ASSERT_TRUE(server_.wait_for("PUT", "/nodes/*/commands/*/heartbeat", 0, 30s))
      << agent->stdout_text();

  folder.hang();
  // A change calls for a look at the folder, which then waits in it.
  const fs::path schedule = root_ / "config" / "Vorn Compute" / "config" / "schedule.yml";
  fs::last_write_time(schedule, fs::file_time_type::clock::now() + 1s);
  ASSERT_TRUE(folder.wait_for_a_call()) << "the agent never looked at its folder";
  const std::size_t polls = server_.requests("GET", "/nodes/*/commands/queue").size();
  const std::size_t beats = server_.requests("PUT", "/nodes/*/commands/*/heartbeat").size();
  // Within the hang, so that the stop comes while the folder still hangs.
  EXPECT_TRUE(server_.wait_for("PUT", "/nodes/*/commands/*/heartbeat", beats + 4, 4s))
      << "the heartbeats stopped while the folder hung";
  EXPECT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", polls + 5, 2s))
      << "the polls stopped while the folder hung";
  const auto sent = std::chrono::steady_clock::now();
  const auto heartbeat_gap =
      longest_gap(server_.requests("PUT", "/nodes/*/commands/*/heartbeat"), folder.hung_at(), sent);
  const auto poll_gap =
      longest_gap(server_.requests("GET", "/nodes/*/commands/queue"), folder.hung_at(), sent);
  EXPECT_LE(heartbeat_gap, 1000ms);
  EXPECT_LE(poll_gap, 1000ms);

  agent->send(SIGTERM);
  EXPECT_EQ(agent->wait(30s), 0) << agent->stdout_text() << agent->stderr_text();
  const auto took = std::chrono::steady_clock::now() - sent;
  const bool ended_while_hung = std::chrono::steady_clock::now() < folder.hung_at() + 12s;
  folder.come_back();
  std::printf("folder hung: heartbeat gap %lld ms, poll gap %lld ms, SIGTERM to end %lld ms\n",
              static_cast<long long>(heartbeat_gap.count()),
              static_cast<long long>(poll_gap.count()), ms(took));
  EXPECT_TRUE(ended_while_hung) << "the stop waited for the folder to come back";
  EXPECT_LT(took, bound + 2s);
  const std::string text = log_text("vorn-worker");
  const auto asked = logged_at(text, "Stopping worker");
  const auto finished = logged_at(text, "Worked thread finished");
  ASSERT_TRUE(asked && finished) << text;
  EXPECT_LT(*finished - *asked, bound) << text;
  ASSERT_FALSE(status_bodies().empty());
  EXPECT_EQ(status_bodies().back(), kOffline);
}

// The schedule's text with `ranges` on each of the seven days.
std::string schedule_text(const std::string& ranges) {
  std::string text = "---\nweekdays:\n";
  for (int day = 0; day < 7; ++day) text += "  - intervals: " + ranges + "\n";
  return text;
}

// An idle agent asks its configuration folder nothing until a file changes: with every
// call there held up, it goes on polling and none of its calls waits there; a change
// (an editor's save, by a rename) calls for a look, which waits until the folder comes
// back and then takes effect. Each change is one notice of the watched name, so once the
// node's status shows the change, no other look is under way.
TEST_F(Agent, AnIdleAgentAsksItsConfigurationFolderNothingUntilAFileChanges) {
  const fs::path config = root_ / "config" / "Vorn Compute" / "config";
  const std::string never = schedule_text("[]");
  const std::string always = schedule_text("[{from: '00:00:00', to: '23:59:59'}]");
  int moved = 0;
  auto save = [&](const std::string& text) {
    test_support::write_file(config / ".schedule.yml.new", text);
    fs::last_write_time(config / ".schedule.yml.new",
                        fs::file_time_type::clock::now() + std::chrono::seconds(++moved));
    fs::rename(config / ".schedule.yml.new", config / "schedule.yml");
  };
  auto reported = [&](const std::string& status) {
    const std::string body = R"({"version":"V021",")" + status + R"(":null})";
    return server_.wait_until(
        [&](const std::vector<test_support::RecordedRequest>& requests) {
          for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->path.find("/update-status") != std::string::npos) return it->body == body;
          }
          return false;
        },
        30s);
  };
  HungFolder folder(config, root_, 60s);
  auto agent = start({"--headless", "-vv"}, folder.environment());
  ASSERT_TRUE(reported("Ready")) << agent->stdout_text();
  // Past the first look, which began before the first poll.
  save(never);
  ASSERT_TRUE(reported("Hibernated")) << agent->stdout_text();
  save(always);
  ASSERT_TRUE(reported("Ready")) << agent->stdout_text();

  folder.hang();
  const std::size_t polls = server_.requests("GET", "/nodes/*/commands/queue").size();
  EXPECT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", polls + 10, 30s))
      << "the polls stopped while the folder hung";
  EXPECT_FALSE(folder.called()) << "an idle poll looked at the configuration folder";

  save(never);
  EXPECT_TRUE(folder.wait_for_a_call()) << "the change called for no look";
  folder.come_back();
  EXPECT_TRUE(reported("Hibernated")) << agent->stdout_text();
  agent->send(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
}

// An idle agent asks the file system nothing, on any thread: not its configuration folder,
// whose changes the kernel's notices tell, nor the time zone's file, read again only when
// it changes. The system calls that take a path are traced over ten polls.
TEST_F(Agent, AnIdleAgentMakesNoFileSystemCall) {
  auto agent = start({"--headless"}, {{"TZ", std::nullopt}});
  ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 3, 30s)) << agent->stdout_text();
  const fs::path trace = root_ / "trace";
  const fs::path told = root_ / "strace-output";
  auto tracer = test_support::ChildProcess::start(
      {"/usr/bin/strace", "-f", "-e", "trace=%file", "-e", "signal=none", "-o", trace.string(),
       "-p", std::to_string(agent->pid())},
      test_support::current_environment(), told.string());
  ASSERT_TRUE(test_support::wait_for_file(
      told, [](const std::string& text) { return text.find("attached") != std::string::npos; },
      30s))
      << read_file(told);
  const std::size_t polls = server_.requests("GET", "/nodes/*/commands/queue").size();
  EXPECT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", polls + 10, 30s));
  tracer.signal(SIGINT);  // detaches, and ends with 128 + SIGINT
  EXPECT_TRUE(tracer.wait_for_exit(20s)) << read_file(told);
  std::vector<std::string> calls;
  for (const std::string& line : lines_of(read_file(trace))) {
    if (line.find("+++") == std::string::npos) calls.push_back(line);
  }
  EXPECT_THAT(calls, testing::IsEmpty());
  agent->send(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
}

// A stop while the first load of the configuration waits for a secret store that hangs:
// the helper under way is ended, the rest of the load starts no other, and the process
// ends within the bound, nothing left on the pools.
TEST_F(Agent, AStopDuringAStartWhoseSecretStoreHangsStartsNoHelperAndKeepsItsBound) {
  test_support::TempDir bus_dir;
  test_support::SilentBus bus(bus_dir.path() / "bus");
  ASSERT_TRUE(bus.ready());
  // A password to look up: the file holds none.
  const fs::path config = root_ / "config" / "Vorn Compute" / "config";
  fs::create_directories(config);
  test_support::write_file(config / "credentials.yml",
                           "---\nemail: user@example.com\npassword: \"\"\n");
  auto agent = start({"--headless", "-vv"}, {{"VORN_STOP_TIMEOUT", "3"},
                                             {"VORN_SECRET_STORE_TIMEOUT", "600"},
                                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                             {"DISPLAY", std::nullopt}});
  ASSERT_TRUE(bus.wait_for_connections(1, 30s)) << agent->stdout_text();
  const auto sent = std::chrono::steady_clock::now();
  agent->send(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
  const auto took = std::chrono::steady_clock::now() - sent;
  std::printf("SIGTERM during a start with a hanging store to end: %lld ms, helpers started %zu\n",
              ms(took), bus.connections());
  EXPECT_LT(took, 3s + 2s);
  expect_stop_within(3s);
  EXPECT_EQ(bus.connections(), 1u) << "a helper was started after the stop began";
  EXPECT_THAT(helpers_with("DBUS_SESSION_BUS_ADDRESS=" + bus.address()), testing::IsEmpty());
}

// A reload that becomes due as the stop begins (the look at the changed file was held up
// in the folder until then) starts no helper: the stop ends within its bound, and no
// helper ever reached the store.
TEST_F(Agent, AReloadDueAtTheStopStartsNoHelper) {
  test_support::TempDir bus_dir;
  const fs::path config = root_ / "config" / "Vorn Compute" / "config";
  HungFolder folder(config, root_, 20s);
  auto changes = folder.environment();
  changes["VORN_STOP_TIMEOUT"] = "3";
  changes["VORN_SECRET_STORE_TIMEOUT"] = "600";
  // No bus at first: the agent starts as on a machine without a secret store. The bus
  // comes later where GDBus looks for one without an address, the runtime folder.
  changes["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  changes["XDG_RUNTIME_DIR"] = bus_dir.path().string();
  changes["DISPLAY"] = std::nullopt;
  // -vvv: the stop's pass over the secret store's helpers is told of at DEBUG.
  auto agent = start({"--headless", "-vvv"}, changes);
  ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 0, 30s)) << agent->stdout_text();
  test_support::SilentBus bus(bus_dir.path() / "bus");
  ASSERT_TRUE(bus.ready());

  folder.hang();
  // The look this change calls for waits in the folder, and will find the file changed,
  // its password to go to the store.
  test_support::write_file(config / "credentials.yml",
                           "---\nemail: user@example.com\npassword: changed\n");
  fs::last_write_time(config / "credentials.yml", fs::file_time_type::clock::now() + 1s);
  ASSERT_TRUE(folder.wait_for_a_call());
  const auto sent = std::chrono::steady_clock::now();
  agent->send(SIGTERM);
  // The folder comes back once the stop has passed over the helpers: from then on none
  // starts.
  ASSERT_TRUE(agent->wait_for_stdout("Secret store calls ended for the stop"));
  folder.come_back();
  EXPECT_EQ(agent->wait(20s), 0) << agent->stdout_text() << agent->stderr_text();
  const auto took = std::chrono::steady_clock::now() - sent;
  std::printf("SIGTERM with a reload due to end: %lld ms, helpers started %zu\n", ms(took),
              bus.connections());
  EXPECT_LT(took, 3s + 2s);
  expect_stop_within(3s);
  EXPECT_EQ(bus.connections(), 0u) << "a helper was started after the stop began";
  EXPECT_THAT(helpers_with("XDG_RUNTIME_DIR=" + bus_dir.path().string()), testing::IsEmpty());
  ASSERT_FALSE(status_bodies().empty());
  EXPECT_EQ(status_bodies().back(), kOffline);
}

}  // namespace

// A program started by a test as a process of its own, with its standard output and
// error collected, signalled and awaited by its PID. A process still running when the
// object goes is killed (SIGKILL) and reaped.
//
//   ChildProcess agent(exe, {"--headless", "-vv"}, environment_with({{"HOME", home}}));
//   ASSERT_TRUE(agent.wait_for_stdout("Worker thread started"));
//   agent.send(SIGINT);
//   EXPECT_EQ(agent.wait(), 0);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The test's own environment with `changes` applied (a value of nullopt removes the
// variable), as "NAME=value" entries.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[0] is the program's path) in `environment`, with
  // no signal blocked, in the working directory `cwd` (empty: the test's own). Throws
  // std::system_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::string& cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;
  void send(int signal) const;
  // The exit status, or 128 + the signal that ended it; none when it is still running
  // after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything written so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard output (error) holds `text`.
  bool wait_for_stdout(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_stderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support

// A program run by a test as a process of its own, ended by its PID: the test's copy of
// the child is signalled and reaped, never anything found by name.
//
//   auto child = test_support::ChildProcess::start({exe, "--headless", "-v"}, env, log_path);
//   ... talk to it ...
//   child.signal(SIGTERM);
//   auto status = child.wait_for_exit(std::chrono::seconds(10));   // 0: exited with 0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The current environment as a map, for a child's environment built from it.
std::map<std::string, std::string> current_environment();

// A home of its own for the agent run as a child: writes the credentials file
// `dir`/home/.config/Vorn Compute/config/credentials.yml and returns the whole
// environment that points the agent there and at `server_url`, with DOCKER_HOST passed on
// when set, and no session bus (no address, and a runtime folder without one), so that
// the password stays in the file and no keyring of the machine's user is touched.
std::map<std::string, std::string> agent_environment(const std::string& dir,
                                                     const std::string& server_url,
                                                     const std::string& email,
                                                     const std::string& password);

// Waits until the process `pid` has taken `sig` off its pending signals (a sigwait or a
// handler has it), at most `limit`; false when it ran out. Nothing outside the process
// tells of that as an event, so this looks at /proc/PID/status every millisecond.
bool wait_until_signal_taken(pid_t pid, int sig, std::chrono::milliseconds limit);

class ChildProcess {
 public:
  // Starts argv[0] (a path, not looked up on PATH) with exactly `env`, standard input
  // from /dev/null and standard output and error appended to `output_path`. Throws
  // std::system_error when the program cannot be started.
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env,
                            const std::string& output_path);
  // The same with standard output and standard error appended to files of their own.
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env,
                            const std::string& stdout_path, const std::string& stderr_path);
  // The same with standard output on a pipe that `read_line` reads, for a child that
  // tells when it is ready; standard error is appended to `stderr_path`.
  static ChildProcess start_piped(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& stderr_path);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` to the child if it has not been reaped yet.
  bool signal(int sig);
  // Waits at most `timeout` for the child's end: its exit code, or 128 + the signal that
  // ended it; none when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // SIGKILL, then waits for the end: 128 + SIGKILL, or the exit code of a child that had
  // ended before.
  int kill();
  // The next line the child wrote to its piped standard output, without its newline;
  // none when the child closed it or `timeout` ran out first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  explicit ChildProcess(pid_t pid, int stdout_fd = -1) : pid_(pid), stdout_fd_(stdout_fd) {}
  static pid_t spawn(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, int stdout_fd,
                     const std::string& stdout_path, const std::string& stderr_path);
  bool reap(int options);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdout_fd_ = -1;
  std::string pending_;
};

}  // namespace test_support

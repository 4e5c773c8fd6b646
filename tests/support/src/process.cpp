/*
 * Starts and supervises child processes for tests through posix_spawn. Each child gets exactly the
 * environment passed in, stdin from /dev/null, and stdout either appended to a file or written
 * into a pipe. Its stderr goes to its own file or joins stdout. ChildProcess owns the pid and,
 * when piped, the pipe's read end: read_line buffers output into lines, reap caches the exit
 * status, and the destructor kills and reaps a child still running. Helpers beside it read the
 * current environment, prepare a private home with a credentials file for the agent, and wait in
 * /proc for a signal to stop being pending.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {

// Each NAME=VALUE entry is split at its first '=', so a value may itself contain '='; entries with
// no '=' are skipped and a repeated name keeps its last value.
std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    std::size_t eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return out;
}

namespace {

// A YAML single-quoted scalar: quotes doubled, nothing else escaped.
std::string yaml_quoted(const std::string& text) {
  // For example it's becomes 'it''s', which YAML reads back as it's.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Linux only: reads /proc/{pid}/status every millisecond until the signal's bit is clear; for
// SIGTERM (15) the bit is 1 << 14, 0x4000. If the file cannot be opened, as when the process is
// gone, nothing is pending and this returns true.
bool wait_until_signal_taken(pid_t pid, int sig, std::chrono::milliseconds limit) {
  const unsigned long long bit = 1ull << (sig - 1);
  const auto pending = [&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // The thread's own pending set and the one the whole process shares.
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        // Skips the 7-character label; base 16 reads the hexadecimal mask, and stoull passes over
        // the tab before it.
        if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Pending is checked before the deadline, so a signal already taken returns true even with a
  // zero limit.
  while (pending()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::map<std::string, std::string> agent_environment(const std::string& dir,
                                                     const std::string& server_url,
                                                     const std::string& email,
                                                     const std::string& password) {
  namespace fs = std::filesystem;
  const fs::path home = fs::path(dir) / "home";
  const fs::path config = home / ".config" / "Vorn Compute" / "config";
  // The throwing overload: a directory that cannot be made ends the call with a filesystem_error
  // before any file is written.
  fs::create_directories(config);
  // A temporary stream, written and closed at the end of the statement; a failed write is not
  // reported.
  std::ofstream(config / "credentials.yml")
      << "email: " << yaml_quoted(email) << "\npassword: " << yaml_quoted(password) << "\n";
  // Nothing is inherited from the test's environment apart from DOCKER_HOST below, so the agent
  // sees only this home, these XDG folders and the server address.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      // No session bus: no address, and none in the runtime folder where GDBus looks
      // without one.
      {"XDG_RUNTIME_DIR", (fs::path(dir) / "runtime").string()},
      {"VORN_COMPUTE_SERVER_ADDRESS", server_url},
  };
  if (const char* docker = std::getenv("DOCKER_HOST")) env["DOCKER_HOST"] = docker;
  return env;
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& output_path) {
  // An empty stderr path sends stderr to the same file as stdout.
  return start(argv, env, output_path, std::string());
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& stdout_path, const std::string& stderr_path) {
  // A descriptor of -1 tells spawn to open stdout_path instead of using a pipe.
  return ChildProcess(spawn(argv, env, -1, stdout_path, stderr_path));
}

ChildProcess ChildProcess::start_piped(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env,
                                       const std::string& stderr_path) {
  int fds[2];
  // Close-on-exec keeps both ends out of every child; this child gets the writing end only through
  // the dup2 onto fd 1, which does not carry the flag over.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t pid = -1;
  try {
    pid = spawn(argv, env, fds[1], std::string(), stderr_path);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    // Both ends are closed before rethrowing, so a failed spawn leaks no descriptor.
    throw;
  }
  // Only the child holds the writing end now, so its end shows as the pipe's end.
  ::close(fds[1]);
  // The ChildProcess takes ownership of the reading end and closes it when destroyed.
  return ChildProcess(pid, fds[0]);
}

// argv and envp point into argv's strings and env_texts, which outlive the posix_spawn call.
// posix_spawn does no PATH search, so argv[0] must be a path to the program.
pid_t ChildProcess::spawn(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, int stdout_fd,
                          const std::string& stdout_path, const std::string& stderr_path) {
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null, a child that reads input sees end of file at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    // Append mode lets several children, or one child's stdout and stderr, share a file without
    // overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (stderr_path.empty()) {
    // File actions run in order, so this copies fd 1 after it has been set up, pipe or file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // The child starts with no signal blocked, whatever the test's threads block.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A SIGPIPE ignored in the test would stay ignored across exec; resetting it to default lets the
  // child die on a broken pipe as it would when run normally.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, and both attribute objects are
  // destroyed before anything is thrown.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  return pid;
}

// The moved-from object is left with pid -1 and no descriptor, so its destructor neither kills nor
// closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      pending_(std::move(other.pending_)) {
  other.pid_ = -1;
}

// A child not yet reaped is killed and waited for, so none outlives the test or stays a zombie.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// A complete line already buffered is returned without reading. Otherwise it polls for the time
// left and reads up to 512 bytes at a time. Text after the last newline stays in pending_ and is
// never returned on its own: output "ab\ncd" yields "ab", then nullopt at end of file.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{stdout_fd_, POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal interrupting poll or read retries with the remaining time recomputed from the
    // deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buffer[512];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Once a status is cached, later calls return true without calling waitpid. With WNOHANG a child
// still running makes waitpid return 0, which gives false.
bool ChildProcess::reap(int options) {
  if (status_) return true;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, options);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  // An exit code is kept as is, and death by a signal is 128 plus its number: exit(3) gives 3,
  // SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

// Sends nothing once the child has been reaped, so a reused pid is never signalled.
bool ChildProcess::signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

// Returns -1 when there is no process. For a child that already exited it only reaps, and the exit
// status it returns is the child's own, not one caused by this kill.
int ChildProcess::kill() {
  if (pid_ <= 0) return -1;
  if (!status_) ::kill(pid_, SIGKILL);
  reap(0);
  return status_ ? *status_ : -1;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A descriptor of the process that turns readable when it ends: the end is an event,
  // not a poll (kernels without pidfd_open fall back to looking every 10 ms).
  const int pidfd =
      pid_ > 0 && !status_ ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  // The pidfd is opened only for a child not yet reaped.
  while (pid_ > 0 && !reap(WNOHANG)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(left.count()));
    } else {
      // Sleeps at most 10 ms, and less when the deadline is nearer.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_;
}

}  // namespace test_support

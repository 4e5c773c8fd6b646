/*
 * Runs a program as a child with a given argument list, environment and working folder, with its
 * standard output and standard error each on a pipe that a reader thread of its own drains into a
 * string. Impl holds the PID, the exit status once seen, and both strings, all guarded by one
 * mutex whose condition variable is notified on every append, so that tests can read the text so
 * far or wait for some text to appear. The destructor kills and reaps a child whose end was never
 * seen, then joins both readers.
 */
#include "test_support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace test_support {

// Entries named in `changes` are dropped from the copy of the current environment, and those with
// a value are appended, so nullopt removes a variable. For example, {HOME: "/t", DISPLAY: nullopt}
// gives the environment without HOME or DISPLAY, plus "HOME=/t".
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string name = text.substr(0, text.find('='));
    if (!changes.count(name)) out.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::optional<int> status;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out, err;
  std::thread out_reader, err_reader;

  // Retries on EINTR and stops at end of file or on an error. The thread closes the descriptor it
  // was given, so it owns that descriptor.
  void read_into(int fd, std::string Impl::*target) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      (this->*target).append(buffer, static_cast<std::size_t>(n));
      changed.notify_all();
    }
    ::close(fd);
  }

  // The predicate is checked before any waiting and on each wake, so text already present returns
  // true at once. It returns false when the timeout passes first.
  bool wait_for(const std::string Impl::*target, const std::string& text,
                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&] { return (this->*target).find(text) != std::string::npos; });
  }
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const std::string& cwd)
    : impl_(std::make_unique<Impl>()) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The child starts with no signals blocked and every handler at its default, whatever the test's
  // thread mask or handlers are, so signals sent by send() reach it.
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc =
      posix_spawn(&impl_->pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program);
  }
  // The threads hold a raw Impl pointer; Impl outlives them because the destructor joins both
  // threads.
  Impl* impl = impl_.get();
  impl_->out_reader = std::thread([impl, fd = out_pipe[0]] { impl->read_into(fd, &Impl::out); });
  impl_->err_reader = std::thread([impl, fd = err_pipe[0]] { impl->read_into(fd, &Impl::err); });
}

ChildProcess::~ChildProcess() {
  // The status is set only by wait(), so a child never waited for is killed here and reaped with a
  // blocking waitpid.
  if (!impl_->status) {
    ::kill(impl_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipes end when the process (and anything that inherited them) is gone.
  impl_->out_reader.join();
  impl_->err_reader.join();
}

int ChildProcess::pid() const { return impl_->pid; }

// Nothing is sent once wait() has reaped the child, since its PID may then belong to another
// process.
void ChildProcess::send(int signal) const {
  if (!impl_->status) ::kill(impl_->pid, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (impl_->status) return impl_->status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      // A child ended by SIGTERM (15) gives 128 + 15 = 143.
      impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return impl_->status;
    }
    // Polls every 10 ms until the deadline; a zero timeout checks once.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

bool ChildProcess::wait_for_stdout(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return impl_->wait_for(&Impl::out, text, timeout);
}

bool ChildProcess::wait_for_stderr(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return impl_->wait_for(&Impl::err, text, timeout);
}

}  // namespace test_support

#include "platform/open_with.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

std::error_code open_with_default_app(const std::filesystem::path& target,
                                      std::function<void(int wait_status)> on_exit) {
  std::string program = "xdg-open";
  std::string argument = target.native();
  char* argv[] = {program.data(), argument.data(), nullptr};

  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    return {rc, std::generic_category()};
  }
  // The agent blocks its stop signals in every thread; the opener must not inherit that.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return {rc, std::generic_category()};

  try {
    std::thread([pid, on_exit = std::move(on_exit)] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (on_exit) on_exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: the opener runs all the same and stays a zombie until the
    // agent exits, which is better than making the caller wait for it.
  }
  return {};
}

std::optional<std::string> opener_failure(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return std::nullopt;
    return "xdg-open exited with status " + std::to_string(WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    return "xdg-open was ended by signal " + std::to_string(WTERMSIG(wait_status));
  }
  return "xdg-open ended with wait status " + std::to_string(wait_status);
}

}  // namespace platform

#include "platform/open_with.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "spawn_linux.h"

namespace platform {

std::error_code open_with_default_app(const std::filesystem::path& target,
                                      std::function<void(int wait_status)> on_exit) {
  std::string program = "xdg-open";
  std::string argument = target.native();
  char* argv[] = {program.data(), argument.data(), nullptr};

  // The agent blocks its stop signals in every thread; the opener must not inherit that.
  ChildSignalDefaults attributes;
  if (attributes.error() != 0) return {attributes.error(), std::generic_category()};
  // Nor any descriptor but its standard streams.
  ChildStandardStreams streams;
  if (streams.error() != 0) return {streams.error(), std::generic_category()};
  pid_t pid = 0;
  ChildEnvironment environment(opener_needs);
  const int rc =
      posix_spawnp(&pid, program.c_str(), streams.get(), attributes.get(), argv, environment.get());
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
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
  return ended_how("xdg-open", wait_status);
}

}  // namespace platform

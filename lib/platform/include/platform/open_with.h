// Opening a file or folder with the desktop's default application.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

// Starts `xdg-open target` found on PATH, without a shell, and returns at once: a
// background thread reaps the child, so the caller (the tray thread, say) never waits for
// the opener. The child starts with an empty signal mask, whatever the caller blocks.
// Returns the error of starting the opener; what the opener itself reports (a missing
// file, no application) goes to its own standard error. `on_exit`, when given, runs on
// the reaping thread with the child's wait status (opener_failure tells what it means).
std::error_code open_with_default_app(const std::filesystem::path& target,
                                      std::function<void(int wait_status)> on_exit = {});

// Why an opener that ended with `wait_status` (as waitpid gives it) failed: "xdg-open
// exited with status 4" or "xdg-open was ended by signal 9"; none when it exited with 0.
std::optional<std::string> opener_failure(int wait_status);

}  // namespace platform

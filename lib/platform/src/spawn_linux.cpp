/*
 * Sets up what a child gets when it is started with posix_spawn: a filtered copy of the
 * environment, signal attributes and file actions, plus a text for how it ended. The two
 * posix_spawn wrappers start their object in the constructor, keep the first error number, and
 * destroy the object in the destructor only if its init succeeded.
 */
#include "spawn_linux.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

ChildEnvironment::ChildEnvironment(bool (*keep)(std::string_view name)) {
  // environ may itself be null when the process has no environment, so both it and each entry are
  // tested.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    // Entries with no '=' are dropped, since they have no name to test.
    if (equals == std::string_view::npos || !keep(text.substr(0, equals))) continue;
    entries_.emplace_back(text);
  }
  // The pointers are taken only after every entry has been added: emplace_back may reallocate the
  // vector and move the strings, which would leave earlier data() pointers dangling.
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

// For example "VORN_USER_PASSWORD" is refused and "HOME" or "LANG" kept.
bool opener_needs(std::string_view name) { return !name.starts_with("VORN_"); }

// A failed init leaves error_ non-zero, so the setters are skipped and the destructor does not
// destroy an object that was never made.
ChildSignalDefaults::ChildSignalDefaults() : error_(posix_spawnattr_init(&attributes_)) {
  if (error_ != 0) return;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes_, &empty);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  // Without these two flags posix_spawn ignores the mask and default set given above.
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSignalDefaults::~ChildSignalDefaults() {
  if (error_ == 0) posix_spawnattr_destroy(&attributes_);
}

ChildStandardStreams::ChildStandardStreams(int input)
    : error_(posix_spawn_file_actions_init(&actions_)) {
  // Init success is kept apart from error_ because error_ is reused by the later steps; the
  // actions must still be destroyed if one of those fails.
  made_ = error_ == 0;
  if (error_ == 0 && input >= 0) {
    error_ = posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
  }
  // Closes every descriptor from 3 upward in the child, after stdin has been replaced.
  if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
}

ChildStandardStreams::~ChildStandardStreams() {
  if (made_) posix_spawn_file_actions_destroy(&actions_);
}

std::string ended_how(std::string_view program, int wait_status) {
  std::string name(program);
  if (WIFEXITED(wait_status)) {
    return name + " exited with status " + std::to_string(WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    return name + " was ended by signal " + std::to_string(WTERMSIG(wait_status));
  }
  // Covers statuses that are neither an exit nor a signal death by giving the raw number.
  return name + " ended with wait status " + std::to_string(wait_status);
}

}  // namespace platform

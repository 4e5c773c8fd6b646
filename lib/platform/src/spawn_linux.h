// What the programs the agent starts (the opener, the secret store's helper) share.
#pragma once

#include <spawn.h>

#include <string>
#include <string_view>

namespace platform {

// Attributes for posix_spawn under which the child starts with an empty signal mask and
// the default action for the stop signals and SIGPIPE: the agent blocks its stop signals
// in every thread and ignores SIGPIPE, and a child must inherit neither.
class ChildSignalDefaults {
 public:
  ChildSignalDefaults();
  ~ChildSignalDefaults();
  ChildSignalDefaults(const ChildSignalDefaults&) = delete;
  ChildSignalDefaults& operator=(const ChildSignalDefaults&) = delete;

  // The error number of setting them up; 0 when get() may be used.
  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

// How a child that ended with `wait_status` (as waitpid gives it) ended: "<program>
// exited with status 4", "<program> was ended by signal 9".
std::string ended_how(std::string_view program, int wait_status);

}  // namespace platform

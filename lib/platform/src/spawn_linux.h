// What the programs the agent starts (the opener, the secret store's helper) share.
#pragma once

#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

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

// File actions for posix_spawn under which the child has its standard streams (its
// standard input taken from `input`, when one is given) and no other descriptor: the
// agent's own are close-on-exec, but a library may open one without (libcurl's wake-up
// pair of a connection pool).
class ChildStandardStreams {
 public:
  explicit ChildStandardStreams(int input = -1);
  ~ChildStandardStreams();
  ChildStandardStreams(const ChildStandardStreams&) = delete;
  ChildStandardStreams& operator=(const ChildStandardStreams&) = delete;

  // The error number of setting them up; 0 when get() may be used.
  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
  bool made_ = false;
};

// A child's environment: the entries of this process's whose names `keep` accepts, as
// posix_spawn takes them.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(bool (*keep)(std::string_view name));
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Whether an environment variable of the agent goes to the programs it opens files with:
// all but the agent's own settings (VORN_...), the user's password and e-mail among
// them, which the opener and the editor it starts have no use for.
bool opener_needs(std::string_view name);

// How a child that ended with `wait_status` (as waitpid gives it) ended: "<program>
// exited with status 4", "<program> was ended by signal 9".
std::string ended_how(std::string_view program, int wait_status);

}  // namespace platform

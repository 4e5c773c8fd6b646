// The kernel's change notification for a few paths (inotify): that something may have
// changed them is learned from a descriptor that becomes readable, without asking the
// file system. A notice is a hint only: what changed, if anything, is for the caller to
// look at.
//
//   auto watch = platform::make_path_watch();      // no file-system call
//   watch.value()->watch({dir / "schedule.yml"});  // path lookups: may block
//   ... once watch->descriptor() is readable: if (watch->take_changes()) look();
//
// Where no notice can be had (the kernel's limits reached, a file system that tells of
// no change made elsewhere), the error says why, and the caller looks for itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "base/result.h"

namespace platform {

// Why no notice can be had; its display text names the cause.
class WatchError {
 public:
  WatchError() = default;
  explicit WatchError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  std::string display() const { return message_; }
  void debug_fmt(base::DebugFormatter& f) const;

 private:
  std::string message_ = "no change notification";
};

[[noreturn]] void throw_exception_from_error(const WatchError& e,
                                             const boost::source_location& location);

// Thread safety: watch() and take_changes() may run on two threads at once (the first on
// a pool, the second on a run time's thread).
class PathWatch {
 public:
  virtual ~PathWatch() = default;

  // Readable once a notice has arrived; non-blocking and close-on-exec, open as long as
  // the watch lives.
  virtual int descriptor() const = 0;

  // From now on, notices for exactly `paths`, in place of those watched before. A path
  // is watched in its folder, so that one created, written, touched, removed, or renamed
  // over (an editor's save) tells; the folder in its own folder, so that one removed,
  // renamed or made anew tells too. A folder that does not exist is watched for in the
  // nearest folder above it that does. A path that is a symbolic link is watched with
  // every link on the way to its target and the target itself. Makes path lookups (and
  // may block as they do): not for a thread that must not wait.
  virtual base::Result<void, WatchError> watch(const std::vector<std::filesystem::path>& paths) = 0;

  // Reads the notices that have arrived, without waiting: whether any of them may concern
  // a watched path (a lost notice, when the kernel's queue overflowed, counts). Notices
  // for what a later watch() no longer watches do not.
  virtual bool take_changes() = 0;
};

// An inotify instance without watches. Fails when the process or the user has reached
// the kernel's limit on instances or descriptors.
base::Result<std::unique_ptr<PathWatch>, WatchError> make_path_watch();

// The name of a file system type (statfs's f_type) on which changes made elsewhere (on
// another machine, by a FUSE server) send no notice: network and FUSE file systems.
// Nothing for the others.
std::optional<std::string_view> unnotified_file_system(unsigned long type);

}  // namespace platform

// A container's working directory on the host, in the agent's private folder: made afresh
// for a command, held while commands use it, removed with the container.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// A command's claim on a container's working directory. The directory stays while any
// command holds it; the last holder to let go removes it when it is empty, so that a
// command that leaves nothing in it leaves no folder behind. What a command leaves in it
// (a copy's unpacked files) stays until the container is removed.
class WorkDirHold {
 public:
  WorkDirHold() = default;
  // Claims the directory at `path`, before it is made.
  explicit WorkDirHold(std::filesystem::path path);
  WorkDirHold(WorkDirHold&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkDirHold& operator=(WorkDirHold&& other) noexcept;
  WorkDirHold(const WorkDirHold&) = delete;
  WorkDirHold& operator=(const WorkDirHold&) = delete;
  ~WorkDirHold() { release(); }

 private:
  void release();
  std::filesystem::path path_;
};

// The agent's private folder in the temporary directory ("vorn-compute-<uid>", mode
// 0700), made when missing. An existing one must be a real directory owned by this user
// with no access for anybody else; otherwise the error says why and nothing is used.
boost::asio::awaitable<base::Result<std::filesystem::path, base::IoError>> private_work_root(
    const ExecutionSettings& settings = {});

// The name of a container's working directory in the private folder: "_vorn_compute_"
// and the reference without its leading "/" (a valid reference makes it one component).
std::string work_dir_name(std::string_view container);

// The container's working directory "_vorn_compute_<reference without its leading />"
// in the private folder, made afresh: whatever was there is removed first. Logs INFO
// "Creating temporary working directory '{}'". An invalid reference is refused (EINVAL)
// before anything is touched. The blocking work runs on a pool of its own. With `hold`,
// the directory is claimed there before it is made.
boost::asio::awaitable<base::Result<std::filesystem::path, base::IoError>>
create_container_work_dir(std::string_view container, const ExecutionSettings& settings = {},
                          WorkDirHold* hold = nullptr);

// Removes the working directories named after each of `references` (a container's
// reference as a command gave it, its id, its names) with everything in them, once the
// container itself is gone. Invalid and empty references are passed over; a directory
// that cannot be removed is logged (WARN) and left.
boost::asio::awaitable<void> remove_container_work_dirs(std::vector<std::string> references,
                                                        const ExecutionSettings& settings = {});

}  // namespace provider::execution

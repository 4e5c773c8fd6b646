// What the arms of the command executor do with existing containers: the context every
// such arm prepares first (its own engine client, the container's working directory on
// the host, the container's attach flags and auto-remove label), listing and removal.
//
//   auto context = co_await container_context(kill.container);
//   if (!context) co_return context.error();
//   ... context->docker.request(...) with context->container ...
//
// A container reference from a job must match the engine's name/ID grammar
// (`/?[A-Za-z0-9][A-Za-z0-9_.-]*`) before it is used for anything: it becomes part of a
// host path that is wiped and made again, and of every engine path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "engine/client.h"
#include "engine/replies.h"
#include "execution/forwarding.h"
#include "execution/stop_watch.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/messages/result.h"

namespace provider::execution {

// Whether `reference` is a container name or ID as the engine accepts them; a leading
// "/" (as the engine lists names) is allowed.
bool is_valid_container_reference(std::string_view reference);

// InvalidArgument "Invalid container reference {:?}" unless the reference is valid.
base::Result<void, ProviderError> check_container_reference(std::string_view reference);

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

// A container's attach settings and "close stdin once" as its creation set them. An
// engine's inspection may not give them back as they were made (Podman reports them all
// false), so the creation also writes them as labels, which come back as they were set.
struct AttachFlags {
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool stdin_once = false;

  // The creation labels "vorncompute.attach_stdin", "vorncompute.attach_stdout",
  // "vorncompute.attach_stderr" and "vorncompute.stdin_once", "true" or "false" each.
  std::vector<std::pair<std::string, std::string>> labels() const;
  // From an inspection: each label's "true" or "false" where it says so, the
  // configuration's own flag where not.
  static AttachFlags of(const engine::ContainerInspection::Config& config);
  // The attach request's query: the three streams as set, and stream=true.
  engine::Query attach_query() const;

  friend bool operator==(const AttachFlags&, const AttachFlags&) = default;
};

// What an arm holds while it works on one existing container; released (client and
// stream tasks with it) when the arm returns.
struct ContainerContext {
  engine::Client docker;
  // The reference exactly as the command gave it (or the id of a create reply).
  std::string container;
  std::filesystem::path work_dir;
  // The forwarding tasks the attach started; released, it aborts those still running.
  ForwardingTasks stream_tasks;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  // The label "auto_remove" is exactly "true".
  bool auto_remove = false;
  // The configuration's Tty and StdinOnce: how the output is framed, and whether
  // half-closing the input ends the container's input or its whole attach stream.
  bool tty = false;
  bool stdin_once = false;
  // The engine's own id and name (without its leading "/") of the container, where the
  // context has them: the working directories named after either go with the container.
  std::string id = {};
  std::string name = {};
  WorkDirHold work_dir_hold = {};
  // Whether the container has never run: its engine's log then holds the output of this
  // start only, which makes it the replay of an output stream cut short.
  bool never_started = false;
  // The watch on the stop of the container's run about to start, which its forwarders
  // share; made by the attach, none when nothing is attached.
  std::shared_ptr<StopWatch> stop_watch = {};

  AttachFlags attach_flags() const {
    return AttachFlags{attach_stdin, attach_stdout, attach_stderr, stdin_once};
  }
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

// The context for the container a command names: the reference is checked
// (InvalidArgument), a client made (DockerApiError), the working directory made
// (StdIoError), the container inspected (DockerApiError; the directory stays) and its
// Config read (DockerApiUnexpectedOutput "Failed to get container config" without one).
boost::asio::awaitable<base::Result<ContainerContext, ProviderError>> container_context(
    std::string container, const ExecutionSettings& settings = {});

// The context's facts from an inspect reply's Config.
void read_container_config(const engine::ContainerInspection::Config& config,
                           ContainerContext& context);

// What a context keeps of an inspect reply: its Config's attach flags and StdinOnce (as
// AttachFlags::of reads them), Tty and label "auto_remove" (exactly "true"); the
// container's Id and Name (without its leading "/"); and whether its State's Status is
// "created".
struct InspectedContainer {
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool auto_remove = false;
  bool tty = false;
  bool stdin_once = false;
  std::string id;
  std::string name;
  bool never_started = false;
  friend bool operator==(const InspectedContainer&, const InspectedContainer&) = default;
};

// An inspection's facts; DockerApiUnexpectedOutput "Failed to get container config" when
// it has no Config object.
base::Result<InspectedContainer, ProviderError> inspected_container(
    const engine::ContainerInspection& inspection);

// One entry of the engine's list reply; missing fields read as empty (0 for Created).
vornlib::messages::ContainerSummary to_container_summary(const engine::ListedContainer& entry);

// GET /containers/json (all as given, no size, no limit, no filters) on a client of its
// own, mapped in the engine's order.
boost::asio::awaitable<
    base::Result<std::vector<vornlib::messages::ContainerSummary>, ProviderError>>
list_containers(bool all, const ExecutionSettings& settings = {});

// GET /containers/json with `query` on `docker`, read: a reply that is no JSON array is a
// DockerApiError (Decode).
boost::asio::awaitable<base::Result<engine::ContainerList, ProviderError>> list_reply(
    engine::Client& docker, engine::Query query);

// DELETE /containers/{container} with v=true, force as given and link=false.
boost::asio::awaitable<base::Result<void, ProviderError>> remove_container(
    ContainerContext& context, bool force);

}  // namespace provider::execution

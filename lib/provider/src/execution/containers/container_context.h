// The context every arm of the command executor that works on an existing container
// prepares first: its own engine client, the container's working directory on the host,
// the container's attach flags and auto-remove label.
//
//   auto context = co_await container_context(kill.container);
//   if (!context) co_return context.error();
//   ... context->docker.request(...) with context->container ...
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "engine/replies.h"
#include "execution/containers/attach_flags.h"
#include "execution/containers/container_work_dir.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/stop_watch.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// What an arm holds while it works on one existing container; released (client and
// stream tasks with it) when the arm returns.
struct ContainerContext {
  engine::Client docker;
  // The reference exactly as the command gave it (or the id of a create reply).
  std::string container;
  std::filesystem::path work_dir;
  // The forwarding tasks the attach started; released, it aborts those still running.
  ForwardingTasks stream_tasks;
  // The streams to attach, and StdinOnce: whether half-closing the input ends the
  // container's input or its whole attach stream.
  AttachFlags attach = {};
  // The label "auto_remove" is exactly "true".
  bool auto_remove = false;
  // The configuration's Tty: how the output is framed.
  bool tty = false;
  // The engine's own id and name (without its leading "/") of the container, where the
  // context has them: the working directories named after either go with the container.
  std::string id = {};
  std::string name = {};
  WorkDirHold work_dir_hold = {};
  // Whether the container has never run: its engine's log then holds the output of this
  // start only, which makes it the replay of an output stream cut short.
  bool never_started = false;
  // The container's log settings as its inspection gave them.
  std::optional<engine::InspectedLogConfig> log_config = {};
  // The watch on the stop of the container's run about to start, which its forwarders
  // share; made by the attach, none when nothing is attached.
  std::shared_ptr<StopWatch> stop_watch = {};
};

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
// "created"; its log settings.
struct InspectedContainer {
  AttachFlags attach;
  bool auto_remove = false;
  bool tty = false;
  std::string id;
  std::string name;
  bool never_started = false;
  std::optional<engine::InspectedLogConfig> log_config = {};
  friend bool operator==(const InspectedContainer&, const InspectedContainer&) = default;
};

// An inspection's facts; DockerApiUnexpectedOutput "Failed to get container config" when
// it has no Config object.
base::Result<InspectedContainer, ProviderError> inspected_container(
    const engine::ContainerInspection& inspection);

}  // namespace provider::execution

// The watch on an exec's process while its streams run: one task asks the engine, from the
// start until it has seen the process end, whether the process still runs, and so owns
// all that the engine has said of it (its host PID among it). It tells the forwarding of
// the exec's input when the process has stopped, and, once the exec's connection has
// ended, whether the process had ended with it or runs on after it: then the connection
// was cut, and what the process writes after is lost.
//
//   auto watch = ExecWatch::start(executor, docker, exec_id, container_id, hang_up, streams);
//   StdinTarget target{InputOf::Exec, std::move(input), watch->stop(), ...};
//   auto ended = co_await watch->ended_with_connection();  // at the end of its output
//
// Both engines show an exec ended before they close its connection, so a process still
// shown running after that end did not close its streams as it exited, however soon it
// ends after. Only the engine's own lag in telling that end is allowed for
// (`StreamSettings::exec_end_lag`).
//
// Thread-safety: every member may be called from any thread, and by both forwarders at
// once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "engine/replies.h"
#include "engine/stream.h"
#include "execution/streams/stop_watch.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// GET /exec/{id}/json, asked again while the engine cannot be reached (engine_retry.h).
boost::asio::awaitable<base::Result<engine::ExecInspection, ProviderError>> inspect_exec_retrying(
    engine::Client& docker, const std::string& exec_id, const StreamSettings& settings);

class ExecWatch {
 public:
  // Starts watching the process of `exec_id`, which runs in `container_id` (empty when its
  // inspection did not say), on `executor`. `hang_up` tells when the engine closed the
  // exec's connection, before its reader has read that far; null: when a forwarder meets
  // that end (ended_with_connection).
  static std::shared_ptr<ExecWatch> start(const boost::asio::any_io_executor& executor,
                                          engine::Client docker, std::string exec_id,
                                          std::string container_id,
                                          std::shared_ptr<const engine::HangUpProbe> hang_up,
                                          StreamSettings settings);

  ~ExecWatch();
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;

  // The process's stop, for the input's forwarding: once the engine has shown it ended,
  // or once its inspection kept failing (failure()).
  const std::shared_ptr<StopWatch>& stop() const { return stop_; }

  // Whether the process had ended when the exec's connection ended, asked by whoever met
  // that end (the output stream's end, a write into the input that failed): true when it
  // had (it was shown ended before that end was known, or within `exec_end_lag` of it);
  // false when it was still shown running after that, so the connection was cut; an error
  // when the engine could not tell. The same answer for every caller.
  boost::asio::awaitable<base::Result<bool, ProviderError>> ended_with_connection();

  // The failure of an inspection (or of a look at the container's processes) that kept
  // failing, which ended the watch before it saw the process end; logged at ERROR "Failed
  // to inspect exec: {}".
  std::optional<ProviderError> failure() const;

  struct State;

 private:
  ExecWatch(std::shared_ptr<State> state, std::shared_ptr<StopWatch> stop)
      : state_(std::move(state)), stop_(std::move(stop)) {}

  // Shared with the watching task, which does not hold the stop watch (whose end aborts
  // it).
  std::shared_ptr<State> state_;
  std::shared_ptr<StopWatch> stop_;
};

}  // namespace provider::execution

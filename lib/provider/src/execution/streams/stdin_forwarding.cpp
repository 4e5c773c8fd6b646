#include "execution/streams/stdin_forwarding.h"

#include <optional>
#include <string>
#include <utility>

#include "base/io_error.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/walled.h"
#include "execution/streams/forwarding_failure.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, ProviderError>;

using StdinPiece = base::Result<std::optional<std::string>, vornlib::HttpError>;

// The next piece of `stdin_stream`, or none when `ended` (the watcher of the process the
// input feeds) finishes first; the read is then abandoned.
asio::awaitable<std::optional<StdinPiece>> next_unless_ended(vornlib::TaskStream& stdin_stream,
                                                             base::JoinHandle<void>& ended) {
  std::optional<StdinPiece> piece;
  auto read = [&]() -> asio::awaitable<void> { piece = co_await stdin_stream.next(); };
  auto reading = read();
  // The watch loses to every piece that arrives first: it ends quietly, and leaves the
  // task's outcome to whoever joins it.
  auto racing = base::race(std::move(reading), ended.finished());
  auto winner = co_await std::move(racing);
  if (winner == 1) piece.reset();
  co_return piece;
}

}  // namespace

bool half_close_ends_input(bool tty, bool stdin_once) { return stdin_once && !tty; }

asio::awaitable<Done> forward_stdin(std::optional<vornlib::TaskStream> source, StdinTarget target,
                                    JobBucket bucket) {
  const bool container = target.of == InputOf::Container;
  const std::string_view log = container ? kContainerLog : kExecLog;
  Done outcome;
  bool stopped = false;
  bool close_remote = false;
  bool whole = false;
  if (!source) {
    auto stopping = target.stop->wait();
    (void)co_await std::move(stopping);
    stopped = true;
  }
  while (source) {
    auto reading = next_unless_ended(*source, target.stop->handle());
    auto piece = co_await std::move(reading);
    if (!piece) {
      stopped = true;
      close_remote = true;
      break;
    }
    if (!*piece) {
      outcome = stdin_broke_off(piece->error());
      if (container) {
        VORN_ERROR(log, "{}", outcome.error().display());
      } else {
        VORN_ERROR(log, "STDIN finished with error: {}", piece->error().display());
      }
      close_remote = true;
      break;
    }
    if (!**piece) {  // "#stdin" has ended
      if (!container) VORN_INFO(log, "STDIN finished");
      whole = true;
      break;
    }
    base::fault_point::pass("stdin piece");
    auto written = co_await target.input->write_all(***piece);
    if (!written) {
      if (!container) {
        VORN_ERROR(log, "Failed to write to container STDIN stream: {}", written.error().message());
      }
      // A process that stops no longer takes its input; one that runs on did not get it.
      auto judging = target.stopped_after_failed_write();
      if (co_await std::move(judging)) {
        stopped = true;
        close_remote = true;
      } else {
        outcome = ProviderError(base::IoError(
            written.error(), container ? "the container's input" : "the exec's input"));
      }
      break;
    }
  }

  if (target.half_close) {
    if (auto ec = target.input->shutdown()) {
      if (container) {
        VORN_ERROR(log, "Failed to close container STDIN stream: {}", ec.message());
      } else {
        VORN_ERROR(log, "Failed to shutdown container STDIN stream: {}", ec.message());
      }
      whole = false;
    }
  }
  if (target.progress && whole) target.progress->written_whole.store(true);
  if (!target.half_close && !stopped) {
    // Shutting the input down here would end the engine's output stream as well, so it
    // stays open, unwritten, until the process has stopped. The watch has no outcome of
    // its own.
    auto stopping = target.stop->wait();
    (void)co_await std::move(stopping);
  }
  if (!container) co_return outcome;
  if (close_remote) {
    auto marking = bucket.deliver_end("#stdin", log);
    auto marked = co_await std::move(marking);
    if (!marked) {
      VORN_ERROR(log, "Failed to close remote STDIN stream: {}", marked.error().display());
    }
  }
  VORN_INFO(log, "STDIN finished with: {}", forwarding_outcome_text(outcome));
  co_return outcome;
}

asio::awaitable<Done> forward_container_stdin(JobBucket bucket,
                                              std::unique_ptr<engine::ByteWriter> input,
                                              std::shared_ptr<StopWatch> stop, bool half_close,
                                              std::shared_ptr<InputProgress> progress,
                                              StreamSettings streams) {
  auto opened = co_await bucket.open("#stdin");
  if (!opened) co_return ProviderError(opened.error());
  std::optional<vornlib::TaskStream> source(std::move(*opened));
  // A container that stops no longer takes its input; its stop shows a moment after.
  auto stopped_after_failed_write = [stop, grace = streams.end_grace] {
    return stop->wait_for(grace);
  };
  StdinTarget target{InputOf::Container, std::move(input),           std::move(stop),
                     half_close,         stopped_after_failed_write, std::move(progress)};
  auto forwarding = forward_stdin(std::move(source), std::move(target), std::move(bucket));
  co_return co_await std::move(forwarding);
}

}  // namespace provider::execution

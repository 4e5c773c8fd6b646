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

// What a copy of "#stdin" met on its way, for its caller's log lines.
struct StdinEvents {
  // "#stdin" ended, all of it written.
  std::function<void()> ended;
  // "#stdin" broke off with the failure it gives.
  std::function<void(const vornlib::HttpError&, const ProviderError&)> broke_off;
  std::function<void(std::error_code)> write_failed;
  std::function<void(std::error_code)> shutdown_failed;
};

// How a copy of "#stdin" ended: its outcome, and whether "#stdin" is to be marked ended
// (the process stopped first, or reading it failed).
struct StdinCopied {
  Done outcome;
  bool close_remote = false;
};

// The one loop of both forwardings: `source` into the process's input until it ends or
// fails, a write fails, or the process stops; then the half-close, or the wait for the
// process's stop where the input stays open.
asio::awaitable<StdinCopied> copy_stdin(std::optional<vornlib::TaskStream> source,
                                        StdinTarget target, const StdinEvents& events,
                                        std::string_view input_name) {
  StdinCopied copied;
  bool stopped = false;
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
      stopped = copied.close_remote = true;
      break;
    }
    if (!*piece) {
      copied.outcome = stdin_broke_off(piece->error());
      events.broke_off(piece->error(), copied.outcome.error());
      copied.close_remote = true;
      break;
    }
    if (!**piece) {  // "#stdin" has ended
      events.ended();
      whole = true;
      break;
    }
    base::fault_point::pass("stdin piece");
    auto written = co_await target.input->write_all(***piece);
    if (!written) {
      events.write_failed(written.error());
      // A process that stops no longer takes its input; one that runs on did not get it.
      auto judging = target.stopped_after_failed_write();
      if (co_await std::move(judging)) {
        stopped = copied.close_remote = true;
      } else {
        copied.outcome = ProviderError(base::IoError(written.error(), std::string(input_name)));
      }
      break;
    }
  }

  if (target.half_close) {
    if (auto ec = target.input->shutdown()) {
      events.shutdown_failed(ec);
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
  co_return copied;
}

// Whether a container that no longer took its input had stopped by `failed_at`: once it
// has stopped, its inspection tells when. A container that stops no longer takes its
// input; one that stopped only later had its input cut.
asio::awaitable<bool> stopped_before(base::Clock::WallTime failed_at,
                                     std::shared_ptr<StopWatch> stop, engine::Client docker,
                                     std::string container, StreamSettings streams) {
  auto stopping = stop->wait();
  (void)co_await std::move(stopping);
  auto judging = stopped_by(docker, container, failed_at, streams);
  co_return co_await std::move(judging);
}

}  // namespace

bool half_close_ends_input(bool tty, bool stdin_once) { return stdin_once && !tty; }

asio::awaitable<Done> forward_exec_stdin(std::optional<vornlib::TaskStream> source,
                                         StdinTarget target) {
  StdinEvents events{
      [] { VORN_INFO(kExecLog, "STDIN finished"); },
      [](const vornlib::HttpError& error, const ProviderError&) {
        VORN_ERROR(kExecLog, "STDIN finished with error: {}", error.display());
      },
      [](std::error_code ec) {
        VORN_ERROR(kExecLog, "Failed to write to container STDIN stream: {}", ec.message());
      },
      [](std::error_code ec) {
        VORN_ERROR(kExecLog, "Failed to shutdown container STDIN stream: {}", ec.message());
      }};
  auto copying = copy_stdin(std::move(source), std::move(target), events, "the exec's input");
  auto copied = co_await std::move(copying);
  co_return std::move(copied.outcome);
}

asio::awaitable<Done> forward_container_stdin(JobBucket bucket,
                                              std::unique_ptr<engine::ByteWriter> input,
                                              std::shared_ptr<StopWatch> stop, bool half_close,
                                              std::shared_ptr<InputProgress> progress,
                                              engine::Client docker, std::string container,
                                              StreamSettings streams) {
  auto opened = co_await bucket.open("#stdin");
  if (!opened) co_return ProviderError(opened.error());
  std::optional<vornlib::TaskStream> source(std::move(*opened));
  auto stopped_after_failed_write = [stop, docker, container, streams] {
    return stopped_before(streams.clock_in_use().wall_now(), stop, docker, container, streams);
  };
  StdinTarget target{std::move(input), std::move(stop), half_close, stopped_after_failed_write,
                     std::move(progress)};
  StdinEvents events{[] {},
                     [](const vornlib::HttpError&, const ProviderError& failure) {
                       VORN_ERROR(kContainerLog, "{}", failure.display());
                     },
                     [](std::error_code) {},
                     [](std::error_code ec) {
                       VORN_ERROR(kContainerLog, "Failed to close container STDIN stream: {}",
                                  ec.message());
                     }};
  auto copying = copy_stdin(std::move(source), std::move(target), events, "the container's input");
  auto copied = co_await std::move(copying);
  if (copied.close_remote) {
    auto marking = bucket.deliver_end("#stdin", kContainerLog);
    auto marked = co_await std::move(marking);
    if (!marked) {
      VORN_ERROR(kContainerLog, "Failed to close remote STDIN stream: {}",
                 marked.error().display());
    }
  }
  VORN_INFO(kContainerLog, "STDIN finished with: {}", forwarding_outcome_text(copied.outcome));
  co_return std::move(copied.outcome);
}

}  // namespace provider::execution

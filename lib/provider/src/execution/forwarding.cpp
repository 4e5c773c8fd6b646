/*
 * Moves a job's streams between the container engine and its bucket: output frames are delivered
 * to "#stdout" and "#stderr", and "#stdin" is read from the server and written into the
 * container's input. Every delivery's settings pass through logging_retries, so each retry is
 * logged at WARN under the stream's log target. Output forwarding, with or without a frame stream,
 * ends in finish_forwarding, which puts the end marks before returning the outcome. Stdin
 * forwarding spawns a watcher that drains the container's wait reply, so its copy loop stops when
 * "#stdin" ends or the container stops. Failures that leave a key incomplete are built as
 * JobExecutionError, the kind loses_job_data checks.
 */
#include "execution/forwarding.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/task.h"
#include "execution/reply.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

// Used only as log targets: stdin messages go under the first, output messages under the second.
constexpr std::string_view kStdinTarget = "provider::engine::docker::container";
constexpr std::string_view kOutputTarget = "provider::engine::docker::utils";
using Done = base::Result<void, ProviderError>;

// Renders an outcome for the INFO finish lines: "Ok(())" on success, otherwise the error formatted
// with "{:?}".
std::string outcome_text(const Done& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

// A key left incomplete: logged at ERROR, and the failure that `loses_job_data` tells.
ProviderError lost(std::string_view target, std::string text) {
  // The log line comes first because the text is then moved into the error; the log and the
  // failure carry the same message.
  VORN_ERROR(target, "{}", text);
  return ProviderError::job_execution_error(std::move(text));
}

asio::awaitable<base::Result<void, vornlib::VornLibError>> deliver_end_mark(
    const vornlib::ApiSession& session, std::uint64_t bucket_id, std::string_view target,
    std::string key, const vornlib::DeliverySettings& delivery) {
  // logging_retries copies the key into its hook before `key` is moved into the delivery call.
  // Swapping these lines would log a moved-from key.
  auto settings = logging_retries(delivery, target, key);
  auto marking = vornlib::deliver_job_file_eof(session, bucket_id, std::move(key), settings);
  co_return co_await std::move(marking);
}

// Reads a wait's reply to its end; what it says does not matter, only that it ended.
asio::awaitable<void> until_ended(std::unique_ptr<engine::ByteReader> body) {
  std::array<char, 4096> buffer;
  while (true) {
    auto n = co_await body->read_some(buffer);
    // A read error counts as ended just like the body's end. The watcher yields no result; it only
    // signals that the wait is over.
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

vornlib::DeliverySettings logging_retries(vornlib::DeliverySettings settings,
                                          std::string_view target, std::string_view key) {
  // The previous hook is moved into the new one and still called after the WARN line, so wrapping
  // twice logs twice. The key is copied into its own string, while `target` stays a view and must
  // outlive the settings.
  settings.on_retry = [told = std::move(settings.on_retry), target, key = std::string(key)](
                          const vornlib::VornLibError& error, base::Clock::Duration wait) {
    // Truncates toward zero: a wait of 1.5 s logs as 1500 ms, and one of 0.9 ms logs as 0 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    VORN_WARN(target, "Delivery to '{}' failed, trying again in {} ms: {}", key, ms,
              error.display());
    if (told) told(error, wait);
  };
  return settings;
}

bool loses_job_data(const ProviderError& failure) {
  // Only the kind is checked, so any JobExecutionError counts, whether built by lost or by
  // stdin_broke_off.
  return failure.kind() == ProviderError::Kind::JobExecutionError;
}

ProviderError stdin_broke_off(const vornlib::HttpError& error) {
  return ProviderError::job_execution_error(
      fmt::format("'#stdin' broke off before its end: {}", error.display()));
}

asio::awaitable<Done> put_end_marks(vornlib::ApiSession session, std::uint64_t bucket_id,
                                    bool stdout, bool stderr, vornlib::DeliverySettings delivery) {
  // The order is fixed: "#stdout" first, then "#stderr". With both flags false, nothing is
  // delivered and the result is success.
  for (auto [key, wanted] : {std::pair{"#stdout", stdout}, std::pair{"#stderr", stderr}}) {
    if (!wanted) continue;
    auto marking = deliver_end_mark(session, bucket_id, kOutputTarget, key, delivery);
    auto marked = co_await std::move(marking);
    // The first failed mark returns at once, so "#stderr" is not tried when the mark for "#stdout"
    // failed.
    if (!marked) {
      co_return lost(kOutputTarget,
                     fmt::format("EOF for '{}' not delivered: {}", key, marked.error().display()));
    }
  }
  co_return Done{};
}

namespace {

// The end of every forwarding of output, whatever its copy loop's outcome.
asio::awaitable<Done> finish_forwarding(const vornlib::ApiSession& session, std::uint64_t bucket_id,
                                        bool stdout, bool stderr, Done outcome,
                                        const vornlib::DeliverySettings& delivery) {
  // The end marks are delivered whatever the outcome. A failed mark's error replaces the outcome,
  // and the INFO line is then skipped.
  auto marked = co_await put_end_marks(session, bucket_id, stdout, stderr, delivery);
  if (!marked) co_return marked.error();
  VORN_INFO(kOutputTarget, "STDOUT & STDERR finished with: {}", outcome_text(outcome));
  co_return outcome;
}

}  // namespace

asio::awaitable<Done> end_forwarding_without_stream(vornlib::ApiSession session,
                                                    std::uint64_t bucket_id, bool stdout,
                                                    bool stderr, ProviderError failure,
                                                    vornlib::DeliverySettings delivery) {
  auto finishing =
      finish_forwarding(session, bucket_id, stdout, stderr, std::move(failure), delivery);
  co_return co_await std::move(finishing);
}

asio::awaitable<Done> forward_output_streams(engine::FrameReader frames, std::string stream,
                                             vornlib::ApiSession session, std::uint64_t bucket_id,
                                             bool stdout, bool stderr,
                                             vornlib::DeliverySettings delivery) {
  // Built once per key rather than per frame; the switch below points `settings` at one of them.
  const auto stdout_delivery = logging_retries(delivery, kOutputTarget, "#stdout");
  const auto stderr_delivery = logging_retries(delivery, kOutputTarget, "#stderr");
  Done outcome;
  while (true) {
    auto frame = co_await frames.next();
    if (!frame) {
      // The keys hold less than the container wrote, and no later frame can be trusted.
      auto broke = lost(kOutputTarget, fmt::format("{} failed before its end: {}", stream,
                                                   frame.error().display()));
      // Only the first failure is kept: after a failed piece, the stream's failure is logged but
      // not returned.
      if (outcome) outcome = std::move(broke);
      // Whatever skip_rest reports is ignored. The loop ends either way, and the end marks still
      // follow.
      auto skipped = co_await frames.skip_rest();
      (void)skipped;
      break;
    }
    // An empty frame result is the stream's normal end at a frame boundary.
    if (!*frame) break;
    // After a piece that failed the frames are still read, and dropped, until the stream
    // ends.
    if (!outcome || (*frame)->payload.empty()) continue;
    // Stays null for a key this call does not serve and for stdin frames, so such frames are
    // dropped without any delivery.
    const char* key = nullptr;
    const vornlib::DeliverySettings* settings = nullptr;
    switch ((*frame)->kind) {
      case engine::FrameKind::Stdout:
      case engine::FrameKind::Console:
        if (stdout) {
          key = "#stdout";
          settings = &stdout_delivery;
        }
        break;
      case engine::FrameKind::Stderr:
        if (stderr) {
          key = "#stderr";
          settings = &stderr_delivery;
        }
        break;
      case engine::FrameKind::Stdin:  // never sent on an output stream; dropped
        break;
    }
    if (key == nullptr) continue;
    auto delivering =
        vornlib::deliver_job_file_data(session, bucket_id, key, (*frame)->payload, *settings);
    auto put = co_await std::move(delivering);
    // The outcome was a success until now (checked above). Once it is set, later frames are read
    // and dropped.
    if (!put) {
      outcome = lost(kOutputTarget,
                     fmt::format("Data for '{}' not delivered: {}", key, put.error().display()));
    }
  }
  auto finishing =
      finish_forwarding(session, bucket_id, stdout, stderr, std::move(outcome), delivery);
  co_return co_await std::move(finishing);
}

// Example: tty false and stdin_once true gives true; any tty, or stdin_once false, gives false.
bool half_close_ends_input(bool tty, bool stdin_once) { return stdin_once && !tty; }

asio::awaitable<Done> forward_container_stdin(vornlib::ApiSession session, std::uint64_t bucket_id,
                                              std::unique_ptr<engine::ByteWriter> input,
                                              std::unique_ptr<engine::ByteReader> stopped,
                                              bool half_close, vornlib::DeliverySettings delivery) {
  auto executor = co_await asio::this_coro::executor;
  auto watcher = base::spawn(executor, until_ended(std::move(stopped)));
  AbortOnExit abort_watcher{watcher};

  // If "#stdin" cannot be opened, the function returns before any end mark, shutdown or INFO line.
  auto opened = co_await vornlib::get_task_stream_data(session, bucket_id, "#stdin");
  if (!opened) co_return ProviderError(opened.error());
  vornlib::TaskStream stdin_stream = std::move(*opened);

  Done outcome;
  bool container_stopped = false;
  bool close_remote = false;
  while (true) {
    auto piece = co_await next_unless_ended(stdin_stream, watcher);
    // An empty result means the watcher ended first. The container has stopped, and "#stdin" still
    // gets its end mark.
    if (!piece) {
      container_stopped = true;
      close_remote = true;
      break;
    }
    // "#stdin" failed partway. stdin_broke_off leaves the logging to its caller, so it is logged
    // here, and the end mark is still put.
    if (!*piece) {
      outcome = stdin_broke_off(piece->error());
      VORN_ERROR(kStdinTarget, "{}", outcome.error().display());
      close_remote = true;
      break;
    }
    // close_remote stays false because the key has already ended on its own.
    if (!**piece) break;  // "#stdin" has ended
    auto written = co_await input->write_all(***piece);
    // A failed write leaves close_remote false, so no end mark for "#stdin" is put from here.
    if (!written) {
      outcome = ProviderError(base::IoError(written.error(), "the container's input"));
      break;
    }
  }

  // With half_close the input is shut down on every path out of the loop, even after the container
  // stopped. A shutdown error is only logged.
  if (half_close) {
    if (auto ec = input->shutdown()) {
      VORN_ERROR(kStdinTarget, "Failed to close container STDIN stream: {}", ec.message());
    }
  } else if (!container_stopped) {
    // Shutting the input down here would end the engine's output stream as well, so it
    // stays open, unwritten, until the container has stopped. The watch has no outcome of
    // its own.
    auto joined = co_await watcher.join();
    (void)joined;
  }
  // A failed end mark is only logged; the outcome stays what the loop set.
  if (close_remote) {
    auto marking = deliver_end_mark(session, bucket_id, kStdinTarget, "#stdin", delivery);
    auto marked = co_await std::move(marking);
    if (!marked) {
      VORN_ERROR(kStdinTarget, "Failed to close remote STDIN stream: {}", marked.error().display());
    }
  }
  VORN_INFO(kStdinTarget, "STDIN finished with: {}", outcome_text(outcome));
  co_return outcome;
}

}  // namespace provider::execution

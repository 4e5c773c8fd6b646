// The forwarding of a started container's output whose attach stream may end before the
// output does (container_output.h), as a machine of named states, one function for the
// way out of each:
//
//   Attached ──(ended)──> ConfirmingEnd ──(the stop before the end, the log agrees)──> Done
//      │                       │
//      │(broke off)            │(the process runs on, the stop after the end, the log differs)
//      v                       v
//   a cut ──(the log keeps the output)──> ReadingWhileRunning ──(stopped)──> ReadingAfterStop
//      │                                   (or at once ReadingAfterStop)          │
//      └──(it cannot)──> Failed <──(the log differs, holds less, may have dropped)┴──> Done
//
// The log is read with GET /containers/{id}/logs rather than by attaching again with
// logs=true: the Docker Engine drops output where such an attach's replay meets its live
// stream and never ends one to a stopped container, and Podman breaks its framing. Nor is
// the log followed for its bytes: Podman's followed log drops lines, where each reading
// that is not followed holds the output up to then, on both engines (though the engine
// writes it a moment behind the attach stream, and stamps its entries as it writes them).
// Only a reading begun once the container has stopped is taken for the whole output.
#include "execution/streams/container_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/log.h"
#include "engine/api.h"
#include "engine/finished_at.h"
#include "execution/containers/container_processes.h"
#include "execution/engine_retry.h"
#include "execution/streams/copy_frames.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/log_keeping.h"
#include "execution/streams/log_reading.h"
#include "execution/streams/output_forwarding.h"
#include "execution/streams/output_sink.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, ProviderError>;

// Readings of the log in a row that break off without giving anything new, before the
// output counts as lost.
constexpr int kBrokenReadings = 3;

// The entries of the log's end that a normal end is checked against.
constexpr const char* kTailEntries = "16";

// Whether the log's last entries of a key (`tail`) end as the bytes forwarded to it (the
// last of them `kept`, of `delivered` in all) do. Podman's look at the last entries joins
// a last line without its end to the line before and ends it there ("b\n" and "c" as
// "bc\n"): from Podman the line ends are left out of the comparison.
bool ends_alike(std::string tail, std::string_view kept, std::uint64_t delivered, bool podman) {
  std::string kept_text(kept);
  if (podman) {
    std::erase(tail, '\n');
    std::erase(kept_text, '\n');
    // Where all that was forwarded is kept, it is the whole of what the log may hold.
    if (kept.size() == delivered) delivered = kept_text.size();
  }
  if (tail.size() > delivered) return false;
  const std::size_t n = std::min(tail.size(), kept_text.size());
  return tail.compare(tail.size() - n, n, kept_text, kept_text.size() - n, n) == 0;
}

ProviderError stdin_cut_off(const std::string& container) {
  return output_lost(fmt::format(
      "'#stdin' was cut off before it was written whole: how much of it container '{}' took "
      "cannot be known",
      container));
}

class Forwarding {
 public:
  enum class State { Attached, ConfirmingEnd, ReadingWhileRunning, ReadingAfterStop, Done, Failed };

  Forwarding(ContainerOutput container, std::string stream, JobBucket bucket, bool stdout,
             bool stderr)
      : c_(std::move(container)),
        stream_(std::move(stream)),
        sink_(std::move(bucket), stdout, stderr),
        clock_(c_.streams.clock_in_use()),
        pause_(c_.streams.first_log_pause) {}

  asio::awaitable<Done> run(engine::FrameReader frames) {
    State state = State::Attached;
    while (state != State::Done && state != State::Failed) {
      switch (state) {
        case State::Attached: {
          auto next = attached(frames);
          state = co_await std::move(next);
          break;
        }
        case State::ConfirmingEnd: {
          auto next = confirming_end();
          state = co_await std::move(next);
          break;
        }
        case State::ReadingWhileRunning: {
          auto next = reading_while_running();
          state = co_await std::move(next);
          break;
        }
        case State::ReadingAfterStop: {
          auto next = reading_after_stop();
          state = co_await std::move(next);
          break;
        }
        case State::Done:
        case State::Failed:
          break;
      }
    }
    if (outcome_ && !sink_.outcome()) outcome_ = sink_.outcome();
    // The input's cut makes the job's result unknowable, whatever became of its output.
    if (input_lost_) outcome_ = std::move(*input_lost_);
    auto finishing = finish_forwarding(sink_, std::move(outcome_));
    co_return co_await std::move(finishing);
  }

 private:
  // Attached: the attach stream copied to its end. It broke off: a cut; it failed
  // otherwise: Failed; it ended: ConfirmingEnd.
  asio::awaitable<State> attached(engine::FrameReader& frames) {
    auto copying = copy_frames(frames, sink_, c_.hang_up, clock_);
    CopyEnd end = co_await std::move(copying);
    if (!sink_.outcome()) co_return State::Failed;
    if (end.how == CopyEnd::How::Failed) co_return fail(stream_failed(stream_, *end.error));
    ended_at_ = end.closed_at;
    if (end.how == CopyEnd::How::BrokeOff) {
      auto cutting = cut_short(fmt::format("{} broke off: {}", stream_, end.error->display()));
      co_return co_await std::move(cutting);
    }
    co_return State::ConfirmingEnd;
  }

  // ConfirmingEnd: the stream ended; the engine tells whose end it was. Its process
  // running on after it, a stop later than it, a stop without a time, a log that ends
  // otherwise than the forwarded bytes: a cut. A stop no later than it, with a log that
  // agrees (or none that could tell): Done; with the input not written whole, the log
  // tells whether the cut stopped the container.
  asio::awaitable<State> confirming_end() {
    auto knowing = know_keeping();
    co_await std::move(knowing);
    const LogKeeping& log = *keeping_;
    if (log.readable && c_.replayable) {
      auto looking = runs_on();
      if (co_await std::move(looking)) {
        auto cutting = cut_short(fmt::format("{} ended while the process of container '{}' runs",
                                             stream_, c_.container));
        co_return co_await std::move(cutting);
      }
    }
    auto stopping = c_.stop->wait();
    (void)co_await std::move(stopping);
    auto asking = container_finished_at(c_.docker, c_.container, c_.streams);
    auto finished = co_await std::move(asking);
    if (!finished) {
      auto cutting = cut_short(fmt::format(
          "{} ended, and container '{}' gives no time for its stop", stream_, c_.container));
      co_return co_await std::move(cutting);
    }
    const auto end = engine::to_utc_instant(
        ended_at_ +
        std::chrono::duration_cast<base::Clock::WallTime::duration>(c_.streams.stop_lag));
    if (*finished > end) {
      auto cutting =
          cut_short(fmt::format("{} ended before container '{}' stopped", stream_, c_.container));
      co_return co_await std::move(cutting);
    }
    if (c_.input && !c_.input->written_whole.load()) {
      // A cut closes the input of a container that takes it once, which may then stop at
      // once: its log tells whether the stream had its whole output.
      cut_ =
          fmt::format("{} ended before container '{}' had its whole input", stream_, c_.container);
      if (c_.replayable && log.mends_with(0)) {
        checking_ = true;
        co_return State::ReadingAfterStop;
      }
      VORN_WARN(kOutputLog, "{}, and {} cannot tell whether it was cut", cut_, log_named(log));
      input_lost_ = stdin_cut_off(c_.container);
      co_return State::Done;
    }
    if (!log.readable || !log.lossless) co_return State::Done;
    auto comparing = log_ends_as_forwarded();
    auto agrees = co_await std::move(comparing);
    if (agrees) co_return State::Done;
    auto cutting = cut_short(fmt::format("{} ended, and the log of container '{}' ends otherwise",
                                         stream_, c_.container));
    co_return co_await std::move(cutting);
  }

  // A cut: the output is read again where its log keeps it (ReadingWhileRunning, or
  // ReadingAfterStop once the container has stopped); Failed where it cannot be.
  asio::awaitable<State> cut_short(std::string cut) {
    cut_ = std::move(cut);
    if (c_.input && !c_.input->written_whole.load()) input_lost_ = stdin_cut_off(c_.container);
    if (!c_.replayable) {
      co_return fail(output_lost(
          fmt::format("{}, and its output cannot be read again: container '{}' ran before", cut_,
                      c_.container)));
    }
    auto knowing = know_keeping();
    co_await std::move(knowing);
    const LogKeeping& log = *keeping_;
    if (!log.readable || !log.lossless) co_return cannot_mend(log, "does not keep all of it");
    // A log cut down to nothing, or whose entries' size cannot be known, never shows that
    // it kept the output's start: nothing of it is taken.
    if (!log.whole_with(0)) co_return cannot_mend(log, "may have dropped part of it");
    VORN_WARN(kOutputLog, "{}: reading its output again", cut_);
    co_return c_.stop->stopped() ? State::ReadingAfterStop : State::ReadingWhileRunning;
  }

  // ReadingWhileRunning: a reading of the log holds the output up to then; the next
  // begins once the container stops (ReadingAfterStop) or after a pause that doubles with
  // every reading, whichever comes first.
  asio::awaitable<State> reading_while_running() {
    auto reading = read_once(false);
    auto failed = co_await std::move(reading);
    if (failed) co_return *failed;
    if (again_at_once_) co_return State::ReadingWhileRunning;
    auto stopping = c_.stop->wait_for(pause_);
    const bool stopped = co_await std::move(stopping);
    pause_ = std::min(pause_ * 2, c_.streams.log_pause_limit);
    co_return stopped ? State::ReadingAfterStop : State::ReadingWhileRunning;
  }

  // ReadingAfterStop: a reading begun after the stop holds the whole output: Done once it
  // ended, unless it lacks what was forwarded (Failed).
  asio::awaitable<State> reading_after_stop() {
    auto reading = read_once(true);
    auto failed = co_await std::move(reading);
    if (failed) co_return *failed;
    if (again_at_once_) co_return State::ReadingAfterStop;
    if (checking_ && gave_new_) {
      // It was cut: how much of the input the container took cannot be known.
      VORN_WARN(kOutputLog, "{}: its log holds more", cut_);
      input_lost_ = stdin_cut_off(c_.container);
    }
    co_return State::Done;
  }

  // One reading of the log, begun once the container has stopped (`after_stop`) or while
  // it runs; the state it fails into, if it does. `again_at_once_` when the reading is to
  // be made again at once (it broke off, its entries lost their places).
  asio::awaitable<std::optional<State>> read_once(bool after_stop) {
    auto knowing = know_keeping();
    co_await std::move(knowing);
    const LogKeeping& log = *keeping_;
    const bool from_start = !place_.resumes();
    again_at_once_ = false;
    // A reading begun after the stop is the last one.
    auto reading = read_log_again(c_.docker, c_.container, c_.tty, sink_, place_, !after_stop, log,
                                  c_.streams);
    auto read = co_await std::move(reading);
    if (!read) {
      co_return fail(output_lost(fmt::format("{}, and the log of container '{}' cannot be read: {}",
                                             cut_, c_.container, read.error().display())));
    }
    gave_new_ = gave_new_ || read->gave_new;
    if (!sink_.outcome()) co_return State::Failed;
    const bool shifted = read->how == LogReadingEnd::How::Differs ||
                         (read->how == LogReadingEnd::How::HoldsLess && after_stop);
    if (from_start && shifted && log.rotation) {
      // A log that rotates and does not begin with what was forwarded has dropped its
      // start.
      co_return cannot_mend(log, "may have dropped part of it");
    }
    switch (read->how) {
      case LogReadingEnd::How::Differs:
        co_return fail(
            output_lost(fmt::format("{}: the log of container '{}' differs from what was forwarded",
                                    stream_, c_.container)));
      case LogReadingEnd::How::HoldsLess:
        // The engine writes the log a moment behind the attach stream: while the container
        // runs, a log read from its start may not have come as far yet. It placed
        // nothing, and the next reading begins at the start again.
        if (from_start && !after_stop) co_return std::nullopt;
        co_return fail(output_lost(fmt::format(
            "{}: the log of container '{}' holds less than was forwarded", stream_, c_.container)));
      case LogReadingEnd::How::Failed:
        co_return fail(stream_failed(stream_, *read->error));
      case LogReadingEnd::How::PlacesLost:
        again_at_once_ = true;
        co_return std::nullopt;
      case LogReadingEnd::How::BrokeOff:
        broken_ = read->gave_new ? 0 : broken_ + 1;
        if (broken_ >= kBrokenReadings) co_return fail(stream_failed(stream_, *read->error));
        again_at_once_ = true;
        co_return std::nullopt;
      case LogReadingEnd::How::MayHaveDropped:
        co_return cannot_mend(log, "may have dropped part of it");
      case LogReadingEnd::How::Ended:
        broken_ = 0;
        break;
    }
    co_return std::nullopt;
  }

  // Failed, as a cut whose output the log (`log`) cannot give: WARN and the failure, each
  // naming the log's setting.
  State cannot_mend(const LogKeeping& log, std::string_view why) {
    VORN_WARN(kOutputLog, "{}: its output cannot be read again from {}, which {}", cut_,
              log_named(log), why);
    return fail(output_lost(
        fmt::format("{}, and its output cannot be read again: {} {}", cut_, log_named(log), why)));
  }

  std::string log_named(const LogKeeping& log) const {
    if (log.setting.empty()) return fmt::format("the log of container '{}'", c_.container);
    return fmt::format("the log of container '{}' ({})", c_.container, log.setting);
  }

  // Whether the container's process still runs after its stream ended, so that its
  // output is to be read while it runs: the engines end an attach stream only once the
  // process has exited, and one that runs on was cut. Looked at only when the stop has not
  // come within `first_log_pause` (the engine tells of the stop once it has written the
  // log), as the exec's is (container_processes.h): a list the engine does not give, as
  // long as the container shows running, is asked again; one it cannot give leaves it to
  // the stop.
  asio::awaitable<bool> runs_on() {
    auto pausing = c_.stop->wait_for(c_.streams.first_log_pause);
    if (co_await std::move(pausing)) co_return false;
    auto asking = container_processes(c_.docker, c_.container, c_.streams);
    auto listed = co_await std::move(asking);
    co_return listed && !listed->empty();
  }

  // Whether the log's last entries end, for each key, as the bytes forwarded to it do.
  asio::awaitable<bool> log_ends_as_forwarded() {
    engine::Query query = {{"tail", kTailEntries},
                           {"stdout", engine::flag_text(sink_.stdout())},
                           {"stderr", engine::flag_text(sink_.stderr())}};
    auto asking = retrying_engine<engine::StreamResponse>(
        [&]() { return engine::container_logs(c_.docker, c_.container, query); }, c_.streams);
    auto reply = co_await std::move(asking);
    if (!reply) {
      VORN_WARN(kOutputLog, "The end of {} cannot be checked against the log of container '{}': {}",
                stream_, c_.container, reply.error().display());
      co_return true;
    }
    engine::FrameReader frames(std::move(reply->body), c_.tty, c_.docker.settings().max_frame_size);
    std::array<std::string, OutputSink::kKeys> tails;
    while (true) {
      auto frame = co_await frames.next();
      if (!frame) {
        VORN_WARN(kOutputLog,
                  "The end of {} cannot be checked against the log of container '{}': {}", stream_,
                  c_.container, frame.error().display());
        co_return true;
      }
      if (!*frame) break;
      if (auto key = OutputSink::key_of((*frame)->kind)) tails[*key] += (*frame)->payload;
    }
    for (std::size_t key = 0; key < tails.size(); ++key) {
      if (!sink_.served(key)) continue;
      if (!ends_alike(std::move(tails[key]), sink_.kept(key), sink_.delivered(key), podman_)) {
        co_return false;
      }
    }
    co_return true;
  }

  // What the container's log keeps (`keeping_`), read once: from the inspection's settings,
  // Podman's own inspection for the bound of its log. And whether the engine is Podman
  // (`podman_`), which the client knows from the head of the container's inspection.
  asio::awaitable<void> know_keeping() {
    if (keeping_) co_return;
    engine::InspectedLogConfig config = c_.log_config.value_or(engine::InspectedLogConfig{});
    auto telling = c_.docker.is_podman();
    auto told = co_await std::move(telling);
    podman_ = told && *told;
    if (!told) {
      // An engine that cannot say which it is cannot show its log's bound either.
      config.size = "unknown";
    } else if (podman_) {
      auto asking = retrying_engine<engine::InspectedLogConfig>(
          [&]() { return engine::inspect_libpod_log_config(c_.docker, c_.container); }, c_.streams);
      auto own = co_await std::move(asking);
      if (own) {
        config = std::move(*own);
      } else {
        // Without its bound the log cannot be shown to hold the whole output.
        config.size = "unknown";
      }
    }
    keeping_ = log_keeping(config);
  }

  State fail(ProviderError failure) {
    if (outcome_) outcome_ = std::move(failure);
    // Read only to tell whether the input was cut: that stays unknown.
    if (checking_ && !input_lost_) input_lost_ = stdin_cut_off(c_.container);
    return State::Failed;
  }

  ContainerOutput c_;
  std::string stream_;
  OutputSink sink_;
  base::Clock& clock_;
  // When the attach stream was seen to end.
  base::Clock::WallTime ended_at_ = {};
  // How it was cut short, for the failures that follow from it.
  std::string cut_;
  std::optional<LogKeeping> keeping_;
  bool podman_ = false;
  LogPlace place_;
  base::Clock::Duration pause_;
  int broken_ = 0;
  bool again_at_once_ = false;
  // The log is read only to tell whether a stream that ended with the container's stop was
  // cut before its end; whether a reading gave anything past what was forwarded.
  bool checking_ = false;
  bool gave_new_ = false;
  Done outcome_;
  // The input's failure, told once the output is all forwarded that can be.
  std::optional<ProviderError> input_lost_;
};

}  // namespace

asio::awaitable<Done> forward_container_output(engine::FrameReader frames,
                                               ContainerOutput container, std::string stream,
                                               JobBucket bucket, bool stdout, bool stderr) {
  Forwarding forwarding(std::move(container), std::move(stream), std::move(bucket), stdout, stderr);
  auto running = forwarding.run(std::move(frames));
  co_return co_await std::move(running);
}

}  // namespace provider::execution

/*
 * Forwards a decoded frame stream into an OutputSink, then puts the end marks and logs the
 * outcome. forward_output_streams builds the sink, awaits copy_frames, merges the sink's first
 * delivery failure with the stream's own failure, and hands the result to finish_forwarding.
 * end_forwarding_without_stream takes the same finishing path with a sink that never delivered.
 * finish_forwarding takes the bucket and the served flags from the sink, so marks go only to the
 * keys it served.
 */
#include "execution/streams/output_forwarding.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "execution/streams/copy_frames.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/output_sink.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, ProviderError>;

}  // namespace

asio::awaitable<Done> put_end_marks(const JobBucket& bucket, bool stdout, bool stderr) {
  // Fixed order, "#stdout" before "#stderr"; with `stdout` false only "#stderr" is marked.
  for (auto [key, wanted] : {std::pair{"#stdout", stdout}, std::pair{"#stderr", stderr}}) {
    if (!wanted) continue;
    auto marking = bucket.deliver_end(key, kOutputLog);
    auto marked = co_await std::move(marking);
    if (!marked) {
      // Returning here means a failed "#stdout" mark leaves "#stderr" untried.
      co_return output_lost(
          fmt::format("EOF for '{}' not delivered: {}", key, marked.error().display()));
    }
  }
  co_return Done{};
}

asio::awaitable<Done> finish_forwarding(OutputSink& sink, Done outcome) {
  auto marking = put_end_marks(sink.bucket(), sink.stdout(), sink.stderr());
  auto marked = co_await std::move(marking);
  // The mark's error replaces `outcome`, and the INFO line is not written.
  if (!marked) co_return marked.error();
  VORN_INFO(kOutputLog, "STDOUT & STDERR finished with: {}", forwarding_outcome_text(outcome));
  co_return outcome;
}

asio::awaitable<Done> end_forwarding_without_stream(JobBucket bucket, bool stdout, bool stderr,
                                                    ProviderError failure) {
  // Nothing is delivered through this sink, so the outcome stays `failure` unless a mark fails.
  OutputSink sink(std::move(bucket), stdout, stderr);
  auto finishing = finish_forwarding(sink, std::move(failure));
  co_return co_await std::move(finishing);
}

asio::awaitable<Done> forward_output_streams(engine::FrameReader frames, std::string stream,
                                             JobBucket bucket, bool stdout, bool stderr) {
  OutputSink sink(std::move(bucket), stdout, stderr);
  auto copying = copy_frames(frames, sink);
  CopyEnd end = co_await std::move(copying);
  Done outcome = sink.outcome();
  // The keys hold less than the container wrote; logged after a failed piece as well.
  if (end.error) {
    ProviderError failed = stream_failed(stream, *end.error);
    // A piece's failure is already in `outcome` and wins; the stream's failure becomes the outcome
    // only when every piece was delivered.
    if (outcome) outcome = std::move(failed);
  }
  auto finishing = finish_forwarding(sink, std::move(outcome));
  co_return co_await std::move(finishing);
}

}  // namespace provider::execution

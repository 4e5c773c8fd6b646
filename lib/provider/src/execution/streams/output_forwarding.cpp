#include "execution/streams/output_forwarding.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/walled.h"
#include "execution/streams/delivery.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/output_sink.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, ProviderError>;

}  // namespace

asio::awaitable<Done> put_end_marks(vornlib::ApiSession session, std::uint64_t bucket_id,
                                    bool stdout, bool stderr, vornlib::DeliverySettings delivery) {
  for (auto [key, wanted] : {std::pair{"#stdout", stdout}, std::pair{"#stderr", stderr}}) {
    if (!wanted) continue;
    auto marking = deliver_end_mark(session, bucket_id, kOutputLog, key, delivery);
    auto marked = co_await std::move(marking);
    if (!marked) {
      co_return output_lost(
          fmt::format("EOF for '{}' not delivered: {}", key, marked.error().display()));
    }
  }
  co_return Done{};
}

asio::awaitable<Done> finish_forwarding(OutputSink& sink, Done outcome) {
  auto marking = put_end_marks(sink.session(), sink.bucket_id(), sink.stdout(), sink.stderr(),
                               sink.delivery());
  auto marked = co_await std::move(marking);
  if (!marked) co_return marked.error();
  VORN_INFO(kOutputLog, "STDOUT & STDERR finished with: {}", forwarding_outcome_text(outcome));
  co_return outcome;
}

asio::awaitable<Done> end_forwarding_without_stream(vornlib::ApiSession session,
                                                    std::uint64_t bucket_id, bool stdout,
                                                    bool stderr, ProviderError failure,
                                                    vornlib::DeliverySettings delivery) {
  OutputSink sink(std::move(session), bucket_id, stdout, stderr, delivery);
  auto finishing = finish_forwarding(sink, std::move(failure));
  co_return co_await std::move(finishing);
}

asio::awaitable<Done> forward_output_streams(engine::FrameReader frames, std::string stream,
                                             vornlib::ApiSession session, std::uint64_t bucket_id,
                                             bool stdout, bool stderr,
                                             vornlib::DeliverySettings delivery) {
  OutputSink sink(std::move(session), bucket_id, stdout, stderr, delivery);
  auto copying = copy_frames(frames, sink);
  CopyEnd end = co_await std::move(copying);
  Done outcome = sink.outcome();
  // The keys hold less than the container wrote; logged after a failed piece as well.
  if (end.error) {
    ProviderError failed = stream_failed(stream, *end.error);
    if (outcome) outcome = std::move(failed);
  }
  auto finishing = finish_forwarding(sink, std::move(outcome));
  co_return co_await std::move(finishing);
}

}  // namespace provider::execution

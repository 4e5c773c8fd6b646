/*
 * Fetches a container's logs once and forwards them into the job's bucket. The container is
 * resolved through container_context, which also makes its working directory. The logs request is
 * then sent, and its body is read as frames that are passed to forward_output_streams.
 */
#include "execution/containers/logs.h"

#include <fmt/format.h>

#include "engine/api.h"
#include "execution/containers/container_context.h"
#include "execution/streams/output_forwarding.h"

namespace provider::execution {

namespace asio = boost::asio;

engine::Query logs_query(bool stdout, bool stderr, std::optional<std::uint64_t> tail) {
  // follow=false makes the reply end at the log's current end. A missing tail becomes "all", while
  // tail 100 sends "100".
  return {{"follow", "false"},
          {"stdout", engine::flag_text(stdout)},
          {"stderr", engine::flag_text(stderr)},
          {"since", "0"},
          {"until", "0"},
          {"timestamps", "false"},
          {"tail", tail ? std::to_string(*tail) : std::string("all")}};
}

asio::awaitable<base::Result<void, ProviderError>> stream_container_logs(
    std::string container, bool stdout, bool stderr, std::optional<std::uint64_t> tail,
    JobBucket bucket, const ExecutionSettings& settings) {
  auto context = co_await container_context(std::move(container), settings);
  if (!context) co_return context.error();
  engine::Query query = logs_query(stdout, stderr, tail);
  auto reply =
      co_await engine::container_logs(context->docker, context->container, std::move(query));
  if (!reply) {
    // The request's failure is the forwarding's: the end marks still go out.
    auto ending =
        end_forwarding_without_stream(std::move(bucket), true, true, ProviderError(reply.error()));
    // A failed request still ends both keys, and the request's error is what the ending returns.
    co_return co_await std::move(ending);
  }
  // A container with a terminal logs its output unframed.
  engine::FrameReader frames(std::move(reply->body), context->tty,
                             context->docker.settings().max_frame_size);
  auto forwarding = forward_output_streams(
      std::move(frames), fmt::format("Log stream of container '{}'", context->container),
      std::move(bucket), true, true);
  co_return co_await std::move(forwarding);
}

}  // namespace provider::execution

/*
 * Reads a container's logs from the engine as a stream and forwards the output to a bucket. The
 * query asks for a one-off read, not a following one, of all lines or of the last tail lines.
 * Whether the request succeeds or fails, the bucket's output streams are ended.
 */
#include "provider/engine/docker/logs.h"

#include "provider/engine/docker/container.h"
#include "provider/engine/docker/forwarding.h"

namespace provider::engine::docker::container {

namespace asio = boost::asio;

// A tail of 100 becomes "100", and no tail becomes "all". With follow "false" the engine ends the
// stream at the current end of the logs instead of waiting for more.
Query logs_query(bool stdout, bool stderr, std::optional<std::uint64_t> tail) {
  auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  return {{"follow", "false"},
          {"stdout", text(stdout)},
          {"stderr", text(stderr)},
          {"since", "0"},
          {"until", "0"},
          {"timestamps", "false"},
          {"tail", tail ? std::to_string(*tail) : std::string("all")}};
}

asio::awaitable<base::Result<void, ProviderError>> stream_container_logs(
    std::string container, bool stdout, bool stderr, std::optional<std::uint64_t> tail,
    vornlib::ApiSession session, std::uint64_t bucket_id,
    const connection::EngineSettings& settings) {
  auto context = co_await container_context(std::move(container), settings);
  if (!context) co_return context.error();
  auto segment = path_segment(context->container);
  if (!segment) co_return ProviderError(segment.error());
  // The container reference is encoded as a path segment first, so a name cannot change the
  // request path.
  Request logs{Method::Get, "/containers/" + *segment + "/logs"};
  logs.query = logs_query(stdout, stderr, tail);
  auto reply = co_await context->docker.stream(std::move(logs));
  if (!reply) {
    // The request's failure is the forwarding's: the end marks still go out.
    auto ending =
        end_forwarding_without_stream(std::move(session), bucket_id, true, true,
                                      ProviderError(reply.error()), settings.bucket_delivery);
    co_return co_await std::move(ending);
  }
  // A container with a terminal logs its output unframed.
  FrameReader frames(std::move(reply->body), context->tty);
  // The awaitable is created first and awaited by name, in the same way as the failure branch
  // above.
  auto forwarding = forward_output_streams(std::move(frames), std::move(session), bucket_id, true,
                                           true, settings.bucket_delivery);
  co_return co_await std::move(forwarding);
}

}  // namespace provider::engine::docker::container

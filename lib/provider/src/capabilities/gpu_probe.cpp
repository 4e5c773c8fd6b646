/*
 * Runs the GPU support test against a Docker Engine client in five steps: pull the probe image,
 * create a container, start it, wait until it stops, then scan its logs for "GPU". Each engine
 * call returns a Result. The streamed JSON replies are read one record at a time through the
 * parsing helpers here, which turn each record into a value or a Decode error.
 * check_nvidia_runtime removes the container on every path after creation, including exceptions
 * and cancellation. check_gpu_support adds the environment switch, and get_gpu_capabilities opens
 * the connection and turns every failure into an empty list.
 */
#include "capabilities/gpu_probe.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <exception>

#include "base/debug.h"
#include "base/log.h"
#include "engine/api.h"
#include "engine/device_requests.h"
#include "engine/stream.h"
#include "json/reader.h"
#include "log_targets.h"

namespace provider::capabilities {

namespace asio = boost::asio;
using vornlib::messages::GPUCapabilities;

namespace {

// No registry credentials: the empty JSON object "{}" in base64.
constexpr std::string_view kNoRegistryAuth = "e30=";

// Gives a value only when the key is present and holds a JSON string; a missing key and a number,
// null or object give the same nullopt.
std::optional<std::string> text_field(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

// Pulls the probe image to the end of its progress stream.
asio::awaitable<base::Result<void, engine::EngineError>> pull_probe_image(engine::Client& docker) {
  engine::Query query = {{"fromImage", std::string(kProbeImage)}};
  auto reply = co_await engine::image_create(docker, std::move(query), std::string(kNoRegistryAuth),
                                             std::string());
  if (!reply) co_return reply.error();
  // Every record is consumed up to the end of the stream, because the pull is only complete once
  // the stream is drained, even though only three fields are looked at.
  engine::JsonRecordReader records(std::move(reply->body));
  while (true) {
    auto record = co_await records.next();
    if (!record) co_return record.error();
    // An empty optional marks the end of the stream; this break is the only way to a successful
    // pull.
    if (!*record) break;
    auto info = parse_create_image_info(**record);
    if (!info) co_return info.error();
    // Errors of a pull arrive inside the stream, with status 200.
    if (info->error) co_return engine::EngineError::stream(*info->error);
    log_create_image_info(*info);
  }
  co_return base::Result<void, engine::EngineError>{};
}

asio::awaitable<base::Result<std::string, engine::EngineError>> create_probe_container(
    engine::Client& docker) {
  // No query parameters are sent, so no container name is requested.
  auto reply = co_await engine::container_create(docker, {}, probe_container_config());
  if (!reply) co_return reply.error();
  co_return probe_id_of(reply->body);
}

asio::awaitable<base::Result<void, engine::EngineError>> remove_probe_container(
    engine::Client& docker, const std::string& id) {
  // force=true removes the probe even while it still runs, for example after a cancelled test;
  // v=false keeps its anonymous volumes.
  engine::Query query = {{"force", "true"}, {"v", "false"}, {"link", "false"}};
  auto reply = co_await engine::container_delete(docker, id, std::move(query));
  if (!reply) co_return reply.error();
  co_return base::Result<void, engine::EngineError>{};
}

// Waits until the probe no longer runs; a reply with a positive StatusCode is the
// command's failure.
asio::awaitable<std::optional<GpuTestOutcome>> wait_for_probe(engine::Client& docker,
                                                              const std::string& id) {
  // not-running also covers a probe that has already exited before the wait request arrives.
  engine::Query query = {{"condition", "not-running"}};
  auto reply = co_await engine::container_wait(docker, id, std::move(query));
  if (!reply) co_return GpuTestOutcome{reply.error()};
  engine::JsonRecordReader records(std::move(reply->body));
  while (true) {
    auto record = co_await records.next();
    if (!record) co_return GpuTestOutcome{record.error()};
    // The stream ended without a failing reply, so nullopt lets run_gpu_test go on to read the
    // logs.
    if (!*record) co_return std::nullopt;
    auto failed = probe_wait_failure(**record);
    if (!failed) co_return GpuTestOutcome{failed.error()};
    // A reply with code 0 yields no failure and the loop reads the next record; the first positive
    // code ends the wait.
    if (*failed) co_return GpuTestOutcome{std::move(**failed)};
  }
}

}  // namespace

// Only ASCII A–Z are lowered, by hand, so the result does not depend on the locale: "YES" becomes
// "yes" and is true, while other bytes are compared unchanged.
bool read_env_flag(const char* name, bool default_value) {
  const char* value = std::getenv(name);
  if (!value) return default_value;
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "true" || lower == "yes" || lower == "y" || lower == "1";
}

// Prints under the name DockerContainerWaitError rather than the type's own name, with the message
// as field "error" before the code.
void WaitExitError::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("DockerContainerWaitError").field("error", message).field("code", code).finish();
}

// The bool alternative prints as Ok(flag) and both error kinds print as Err; the last branch is
// reached only for WaitExitError, so std::get cannot throw there.
void GpuTestOutcome::debug_fmt(base::DebugFormatter& f) const {
  if (const bool* flag = std::get_if<bool>(&value)) {
    f.debug_tuple("Ok").field(*flag).finish();
  } else if (const auto* engine = std::get_if<engine::EngineError>(&value)) {
    f.debug_tuple("Err").field(*engine).finish();
  } else {
    f.debug_tuple("Err").field(std::get<WaitExitError>(value)).finish();
  }
}

base::Result<std::string, engine::EngineError> probe_id_of(std::string_view body) {
  auto parsed = json::parse(body);
  std::optional<std::string> id;
  // A body that fails to parse or is not an object leaves id empty, so it gets the same Decode
  // error as a missing or empty Id, with the whole body in the message.
  if (parsed && parsed->if_object()) id = text_field(*parsed, "Id");
  if (!id || id->empty()) {
    return engine::EngineError::decode("the container creation reply has no Id: " +
                                       std::string(body));
  }
  return std::move(*id);
}

base::Result<std::optional<WaitExitError>, engine::EngineError> probe_wait_failure(
    std::string_view record) {
  using R = base::Result<std::optional<WaitExitError>, engine::EngineError>;
  auto parsed = json::parse(record);
  if (!parsed || !parsed->if_object()) {
    return engine::EngineError::decode("a container wait reply is not a JSON object: " +
                                       std::string(record));
  }
  const auto* code = parsed->find("StatusCode");
  std::int64_t status = 0;
  // The reader keeps unsigned and signed integers apart. An unsigned 18446744073709551615 is
  // clamped to INT64_MAX; a plain cast would wrap it negative, and a negative code would pass as
  // success below.
  if (code && code->kind() == json::Value::Kind::Unsigned) {
    const auto u = code->as_unsigned();
    status = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  } else if (code && code->kind() == json::Value::Kind::Signed) {
    status = code->as_signed();
  } else {
    return engine::EngineError::decode("a container wait reply has no integer StatusCode: " +
                                       std::string(record));
  }
  if (status <= 0) return R(std::nullopt);
  std::string message;
  // An Error that is absent, null or not an object, or a Message that is not a string, gives an
  // empty message rather than an error.
  if (const auto* error = parsed->find("Error"); error && error->if_object()) {
    message = text_field(*error, "Message").value_or(std::string());
  }
  return R(WaitExitError{status, std::move(message)});
}

base::Result<CreateImageInfo, engine::EngineError> parse_create_image_info(std::string_view json) {
  auto parsed = json::parse(json);
  if (!parsed || !parsed->if_object()) {
    return engine::EngineError::decode("an image pull record is not a JSON object: " +
                                       std::string(json));
  }
  // Fields of the wrong type come out as nullopt; an object with none of the three fields is still
  // a valid record.
  return CreateImageInfo{text_field(*parsed, "error"), text_field(*parsed, "status"),
                         text_field(*parsed, "progress")};
}

// Status takes precedence when both fields are present, so the progress text is logged only for
// records without a status.
void log_create_image_info(const CreateImageInfo& info) {
  if (info.status) {
    VORN_INFO(kCapabilitiesLog, "{}", *info.status);
  } else if (info.progress) {
    VORN_INFO(kCapabilitiesLog, "{}", *info.progress);
  }
}

// The JSON is built by concatenation and kProbeImage goes in unescaped, so the image name must
// stay free of quotes and backslashes.
std::string probe_container_config() {
  return R"({"Image":")" + std::string(kProbeImage) +
         R"(","Cmd":["nvidia-smi","--list-gpus"],"HostConfig":{"DeviceRequests":)" +
         engine::device_requests_json(*engine::gpu_device_requests("nvidia")) + "}}";
}

asio::awaitable<GpuTestOutcome> run_gpu_test(engine::Client& docker, const std::string& id) {
  auto started = co_await engine::container_start(docker, id);
  if (!started) co_return GpuTestOutcome{started.error()};

  // Only an engine error or a positive exit code returns here; nullopt means the probe stopped
  // cleanly and the logs are read next.
  if (auto failed = co_await wait_for_probe(docker, id)) co_return std::move(*failed);

  engine::Query query = {{"follow", "false"}, {"stdout", "true"}, {"stderr", "true"},
                         {"since", "0"},      {"until", "0"},     {"timestamps", "false"},
                         {"tail", ""}};
  auto reply = co_await engine::container_logs(docker, id, std::move(query));
  // A log stream that cannot be read counts as no output.
  if (!reply) co_return GpuTestOutcome{false};
  engine::FrameReader frames(std::move(reply->body), false, docker.settings().max_frame_size);
  while (true) {
    auto frame = co_await frames.next();
    // A read error and the end of the stream both mean not found: output without "GPU" is a
    // negative result, not an error.
    if (!frame || !*frame) co_return GpuTestOutcome{false};
    // Searching the bytes finds what searching their lossy UTF-8 decoding would: ASCII
    // bytes are never part of a replaced sequence. One frame at a time, on purpose.
    if ((*frame)->payload.find("GPU") != std::string::npos) co_return GpuTestOutcome{true};
  }
}

asio::awaitable<base::Result<bool, engine::EngineError>> check_nvidia_runtime(
    engine::Client& docker) {
  VORN_INFO(kCapabilitiesLog, "Checking for Nvidia runtime support");
  // Pull and create failures return before any container exists, so there is nothing to remove.
  auto pulled = co_await pull_probe_image(docker);
  if (!pulled) co_return pulled.error();
  auto id = co_await create_probe_container(docker);
  if (!id) co_return id.error();

  GpuTestOutcome outcome;
  std::exception_ptr interrupted;
  // Catches any exception so that the removal below always runs before the exception is passed on.
  try {
    outcome = co_await run_gpu_test(docker, *id);
  } catch (...) {
    interrupted = std::current_exception();
  }
  // The outcome is logged only when the test ran to its end.
  if (!interrupted) VORN_INFO(kCapabilitiesLog, "GPU test result: {:#?}", outcome);
  // A cancelled test (the worker stops) still removes its probe, with a request that the
  // cancellation no longer reaches; the cancellation goes on to the caller afterwards.
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  // Without this reset the removal request would itself be cancelled and the probe container would
  // be left behind.
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  auto removed = co_await remove_probe_container(docker, *id);
  // The test's own exception takes precedence over the cancellation and over a failed removal.
  if (interrupted) std::rethrow_exception(interrupted);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (!removed) co_return removed.error();
  // Error outcomes of run_gpu_test (start, wait or exit code) end here as false, not as an error,
  // because found() is true only for the bool true.
  co_return outcome.found();
}

asio::awaitable<std::vector<GPUCapabilities>> check_gpu_support(engine::Client& docker) {
  // The variable is read on each call, so setting VORN_COMPUTE_USE_GPU=no skips the pull and the
  // probe entirely.
  if (!read_env_flag(kUseGpuVariable, true)) {
    VORN_INFO(kCapabilitiesLog,
              "GPU support is disabled by VORN_COMPUTE_USE_GPU environment variable");
    co_return std::vector<GPUCapabilities>{};
  }
  auto found = co_await check_nvidia_runtime(docker);
  // Engine errors are logged at INFO and become an empty list, so the caller never sees a failure.
  if (!found) {
    VORN_INFO(kCapabilitiesLog, "Failed to check for Nvidia runtime support: {:?}", found.error());
    co_return std::vector<GPUCapabilities>{};
  }
  if (!*found) co_return std::vector<GPUCapabilities>{};
  // Only a signal that GPUs work in Docker; the report puts the machine's GPUs in its place.
  co_return std::vector<GPUCapabilities>{GPUCapabilities{}};
}

asio::awaitable<std::vector<GPUCapabilities>> get_gpu_capabilities(
    const execution::ExecutionSettings& settings) {
  auto docker = co_await execution::connect_docker(settings);
  if (!docker) {
    VORN_INFO(kCapabilitiesLog, "Failed to check for Nvidia runtime support: {:?}", docker.error());
    co_return std::vector<GPUCapabilities>{};
  }
  co_return co_await check_gpu_support(*docker);
}

}  // namespace provider::capabilities

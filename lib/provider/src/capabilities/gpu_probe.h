// The GPU support test: whether the Docker Engine can hand NVIDIA GPUs to a container,
// found out by running a probe container with every GPU attached and looking for "GPU"
// in the output of "nvidia-smi --list-gpus".
//
//   auto gpus = co_await get_gpu_capabilities();   // [] or [one placeholder]; never fails
//
// All log events have the target provider::engine::docker::capabilities, all at INFO.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/client.h"
#include "engine/error.h"
#include "provider/execution/connection.h"
#include "vornlib/messages/capabilities.h"

namespace base {
class DebugFormatter;
}

namespace provider::capabilities {

// The public CUDA base image the probe runs, pulled at every test.
inline constexpr std::string_view kProbeImage = "nvidia/cuda:11.6.2-base-ubuntu20.04";
// The switch of the test (default on).
inline constexpr const char* kUseGpuVariable = "VORN_COMPUTE_USE_GPU";

// True for "true", "yes", "y" or "1" in any ASCII case (nothing trimmed), false for any
// other value (the empty one too), `default_value` when the variable is not set.
bool read_env_flag(const char* name, bool default_value);

// The probe command ended with a non-zero exit code (a wait reply's StatusCode > 0).
struct WaitExitError {
  std::int64_t code = 0;
  std::string message;  // the reply's Error.Message, empty without one
  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const WaitExitError&, const WaitExitError&) = default;
};

// What the probe run came to: found or not found, or the error that ended it.
struct GpuTestOutcome {
  std::variant<bool, engine::EngineError, WaitExitError> value = false;

  bool found() const { return std::holds_alternative<bool>(value) && std::get<bool>(value); }
  // Ok(true), Ok(false) or Err(the error).
  void debug_fmt(base::DebugFormatter& f) const;
};

// One record of the image pull's progress stream; only these fields are read.
struct CreateImageInfo {
  std::optional<std::string> error;
  std::optional<std::string> status;
  std::optional<std::string> progress;
};
// Reads a record's JSON text (a Decode error when it is not a JSON object).
base::Result<CreateImageInfo, engine::EngineError> parse_create_image_info(std::string_view json);

// The probe container's id: the non-empty "Id" text of the create reply's object.
base::Result<std::string, engine::EngineError> probe_id_of(std::string_view body);

// One reply of the probe's wait: the failure it reports (a "StatusCode" above 0, one beyond
// 64 bits counting as the largest, with the text of "Error"."Message"), none when the test
// goes on; a Decode error for anything but an object with an integer "StatusCode".
base::Result<std::optional<WaitExitError>, engine::EngineError> probe_wait_failure(
    std::string_view record);

// Logs the record's status, else its progress, at INFO; nothing when it has neither.
void log_create_image_info(const CreateImageInfo& info);

// The probe container's creation body.
std::string probe_container_config();

// [] or [the placeholder] on a new connection; never fails.
boost::asio::awaitable<std::vector<vornlib::messages::GPUCapabilities>> get_gpu_capabilities(
    const execution::ExecutionSettings& settings = {});

// The same on an open connection: the switch, then the probe.
boost::asio::awaitable<std::vector<vornlib::messages::GPUCapabilities>> check_gpu_support(
    engine::Client& docker);

// Pull, create, run_gpu_test, remove. The probe container, once created, is removed
// whatever happened to it, also when the test is cancelled; a failed removal fails the
// check even after a passing test.
boost::asio::awaitable<base::Result<bool, engine::EngineError>> check_nvidia_runtime(
    engine::Client& docker);

// Start, wait until it no longer runs, read the logs up to the first frame with "GPU".
boost::asio::awaitable<GpuTestOutcome> run_gpu_test(engine::Client& docker, const std::string& id);

}  // namespace provider::capabilities

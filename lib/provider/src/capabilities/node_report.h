// The node's capability report: whether the Docker Engine answers, with the GPU test's
// result, and the machine facts put into it; and its sending when it changed.
//
//   Docker answers, GPU test positive:  docker {cpu, gpus from the facts, memory}
//   Docker answers, no GPU support:     docker {cpu, gpus [], memory {0, 0}}
//   Docker does not answer:             docker None
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/error.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "provider/system_info.h"
#include "provider/worker/session.h"
#include "vornlib/messages/capabilities.h"

namespace provider::capabilities {

// One entry of the facts' GPU list as a report entry: "NVidia", "", 0 and 0.0 for what
// is absent.
vornlib::messages::GPUCapabilities gpu_info_to_capabilities(const std::optional<GPUInfo>& gpu);

// Whether the body of the engine's GET /info reads as its system information: a JSON
// object (nothing of it is used); a Decode error otherwise.
base::Result<void, engine::EngineError> read_system_info(std::string_view body);

// Checks that the engine answers GET /info (an ERROR line "Failed to connect to Docker
// daemon: {:?}" and none when not), then runs the GPU test; cpu and memory are left
// empty for the caller to fill. Never fails.
boost::asio::awaitable<std::optional<vornlib::messages::DockerCapabilities>>
get_docker_capabilities(const execution::ExecutionSettings& settings = {});

// The report of the Docker check and this client's version. Never fails.
boost::asio::awaitable<vornlib::messages::NodeCapabilities> get_node_capabilities(
    const execution::ExecutionSettings& settings = {});

// Puts the machine facts into a report made by get_node_capabilities: the processor
// always; the facts' GPUs (when the facts have a list) and memory only when the GPU test
// passed.
void fill_from_facts(vornlib::messages::NodeCapabilities& report, const CPUInfo& cpu,
                     const std::optional<std::vector<std::optional<GPUInfo>>>& gpus,
                     const MemoryInfo& memory);

// Builds the report and sends it unless it equals the one the server last accepted
// through `client` (then nothing is sent or logged); stores it once accepted. A failed
// request leaves the stored report as it was.
boost::asio::awaitable<base::Result<void, ProviderError>> update_capabilities(
    worker::NodeClient& client, const CPUInfo& cpu,
    const std::optional<std::vector<std::optional<GPUInfo>>>& gpus, const MemoryInfo& memory,
    const execution::ExecutionSettings& settings = {});

}  // namespace provider::capabilities

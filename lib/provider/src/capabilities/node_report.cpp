// The capability report from the Docker check, the GPU test and the machine facts, and
// its sending.
#include "capabilities/node_report.h"

#include "base/debug.h"
#include "base/log.h"
#include "capabilities/gpu_probe.h"
#include "engine/api.h"
#include "json/reader.h"
#include "log_targets.h"
#include "vornlib/api.h"
#include "vornlib/client.h"

namespace provider::capabilities {

namespace asio = boost::asio;
using vornlib::messages::DockerCapabilities;
using vornlib::messages::GPUCapabilities;
using vornlib::messages::NodeCapabilities;

namespace {

// GET /info: a success status with a JSON object for a body means the engine works.
asio::awaitable<base::Result<void, engine::EngineError>> engine_info(engine::Client& docker) {
  // Only the call's success and the shape of the body count; nothing of the info is kept.
  auto reply = co_await engine::system_info(docker);
  if (!reply) co_return reply.error();
  co_return read_system_info(reply->body);
}

}  // namespace

base::Result<void, engine::EngineError> read_system_info(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->if_object()) {
    // The message carries either the parsed value's description (for a non-object such as an
    // array) or the parser's own error text.
    return engine::EngineError::decode("the engine's system information is not a JSON object: " +
                                       (parsed ? parsed->description() : parsed.error().display()));
  }
  return {};
}

// Starts from vendor "NVidia" and default fields, so a nullopt entry still yields a report entry;
// each present fact overwrites its default, and memory falls back to 0.
GPUCapabilities gpu_info_to_capabilities(const std::optional<GPUInfo>& gpu) {
  GPUCapabilities out;
  out.vendor = "NVidia";
  if (!gpu) return out;
  if (gpu->vendor) out.vendor = *gpu->vendor;
  if (gpu->brand) out.brand = *gpu->brand;
  out.memory = gpu->memory.value_or(0);
  if (gpu->cuda_compute_capability) {
    out.cuda_compute_capability = {gpu->cuda_compute_capability->major,
                                   gpu->cuda_compute_capability->minor};
  }
  return out;
}

asio::awaitable<std::optional<DockerCapabilities>> get_docker_capabilities(
    const execution::ExecutionSettings& settings) {
  {
    // This client is let go before the GPU test opens its own.
    auto docker = co_await execution::connect_docker(settings);
    // A connection failure and a bad /info reply log the same text and both give no Docker section
    // at all.
    if (!docker) {
      VORN_ERROR(kCapabilitiesLog, "Failed to connect to Docker daemon: {:?}", docker.error());
      co_return std::nullopt;
    }
    auto info = co_await engine_info(*docker);
    if (!info) {
      VORN_ERROR(kCapabilitiesLog, "Failed to connect to Docker daemon: {:?}", info.error());
      co_return std::nullopt;
    }
  }
  VORN_INFO(kCapabilitiesLog, "Docker works");
  DockerCapabilities docker;
  // Reached only after /info answered; the list here is [] or the single placeholder from the
  // probe.
  docker.gpus = co_await get_gpu_capabilities(settings);
  co_return docker;
}

asio::awaitable<NodeCapabilities> get_node_capabilities(
    const execution::ExecutionSettings& settings) {
  NodeCapabilities report;
  report.docker = co_await get_docker_capabilities(settings);
  report.client_version = vornlib::client_version().to_string();
  co_return report;
}

void fill_from_facts(NodeCapabilities& report, const CPUInfo& cpu,
                     const std::optional<std::vector<std::optional<GPUInfo>>>& gpus,
                     const MemoryInfo& memory) {
  // Without a Docker section there is nowhere to put the facts.
  if (!report.docker) return;
  auto& docker = *report.docker;
  docker.cpu.vendor = cpu.vendor;
  docker.cpu.brand = cpu.brand;
  // The report's count is 32 bits wide; a larger count than that is no real machine.
  docker.cpu.physical_core_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(cpu.physical_core_count.value_or(0), UINT32_MAX));
  // The GPU test's placeholder gates both the facts' GPUs and the memory figures.
  if (docker.gpus.empty()) return;
  // With a facts list the placeholder is replaced wholesale, even by an empty list; without one
  // the placeholder entry stays.
  if (gpus) {
    docker.gpus.clear();
    docker.gpus.reserve(gpus->size());
    for (const auto& gpu : *gpus) docker.gpus.push_back(gpu_info_to_capabilities(gpu));
  }
  docker.memory = {memory.total_memory, memory.total_swap};
}

asio::awaitable<base::Result<void, ProviderError>> update_capabilities(
    worker::NodeClient& client, const CPUInfo& cpu,
    const std::optional<std::vector<std::optional<GPUInfo>>>& gpus, const MemoryInfo& memory,
    const execution::ExecutionSettings& settings) {
  auto report = co_await get_node_capabilities(settings);
  fill_from_facts(report, cpu, gpus, memory);
  // An unchanged report returns before the log line and the request.
  if (client.capabilities && *client.capabilities == report) {
    co_return base::Result<void, ProviderError>{};
  }
  VORN_INFO(kClientLog, "Updating node capabilities:\n{:#?}", report);
  // The request consumes its own copy so that `report` remains to be stored once the server
  // accepts it.
  vornlib::messages::NodeCapabilities copy = report;
  auto sent =
      co_await vornlib::update_node_capabilities(client.session, client.node_id, std::move(copy));
  // On failure client.capabilities keeps the old report, so the next run compares against it and
  // sends again.
  if (!sent) co_return ProviderError(sent.error());
  client.capabilities = std::move(report);
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::capabilities

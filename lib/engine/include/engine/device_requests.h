// Device requests of a container's host configuration: how a job asks the engine for
// GPUs. Only the "nvidia" runtime asks for any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// One entry of "HostConfig"/"DeviceRequests". "Count" and "Options" are never sent.
struct DeviceRequest {
  std::string driver;
  std::vector<std::string> device_ids;
  std::vector<std::vector<std::string>> capabilities;

  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};

// For exactly "nvidia" (case-sensitive, nothing around it) one request for every NVIDIA
// GPU with the "gpu" capability; for any other runtime none, and "DeviceRequests" is
// then left out of the request.
std::optional<std::vector<DeviceRequest>> gpu_device_requests(std::string_view runtime);

// The list as the engine reads it: [{"Driver":…,"DeviceIDs":[…],"Capabilities":[[…]]}].
std::string device_requests_json(const std::vector<DeviceRequest>& requests);

}  // namespace engine

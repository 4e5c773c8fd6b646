/*
 * Builds the device requests that ask the engine for GPUs and writes any list of requests as the
 * JSON array the engine reads, one object per request.
 */
#include "engine/device_requests.h"

#include "json/writer.h"

namespace engine {

std::optional<std::vector<DeviceRequest>> gpu_device_requests(std::string_view runtime) {
  // Any other runtime gives no list at all rather than an empty one.
  if (runtime != "nvidia") return std::nullopt;
  return std::vector<DeviceRequest>{DeviceRequest{"nvidia", {"all"}, {{"gpu"}}}};
}

std::string device_requests_json(const std::vector<DeviceRequest>& requests) {
  json::Writer w;
  w.begin_array();
  for (const auto& request : requests) {
    w.begin_object();
    w.key("Driver");
    w.string(request.driver);
    w.key("DeviceIDs");
    w.begin_array();
    for (const auto& id : request.device_ids) w.string(id);
    w.end_array();
    w.key("Capabilities");
    w.begin_array();
    // Capabilities is an array of arrays, one inner array per set, so {{"gpu"}} is written as
    // [["gpu"]].
    for (const auto& set : request.capabilities) {
      w.begin_array();
      for (const auto& capability : set) w.string(capability);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

}  // namespace engine

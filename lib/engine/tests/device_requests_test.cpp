/*
 * Tests gpu_device_requests: only the exact runtime name "nvidia" yields a request for all GPUs,
 * which device_requests_json renders as the engine's JSON.
 */
#include "engine/device_requests.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(GpuDeviceRequests, OnlyTheExactNvidiaRuntimeAsksForGpus) {
  auto nvidia = gpu_device_requests("nvidia");
  ASSERT_TRUE(nvidia.has_value());
  EXPECT_EQ(device_requests_json(*nvidia),
            R"([{"Driver":"nvidia","DeviceIDs":["all"],"Capabilities":[["gpu"]]}])");
  // Case and whitespace are not normalised.
  for (std::string_view other :
       {"", "NVIDIA", "Nvidia", " nvidia", "nvidia ", "runc", "nvidia\n"}) {
    EXPECT_FALSE(gpu_device_requests(other).has_value()) << '"' << other << '"';
  }
}

}  // namespace
}  // namespace engine

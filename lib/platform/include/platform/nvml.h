// The NVIDIA GPUs as the NVIDIA Management Library reports them, through a library
// loaded for the one query and unloaded again: nothing of it stays in the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The library's name as the dynamic loader looks it up.
inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// One device; a field is absent when its call failed.
struct NvmlDevice {
  // The bytes of the name (up to the first zero byte, at most 96), not checked as UTF-8.
  std::optional<std::string> name;
  std::optional<std::uint64_t> total_memory;  // bytes
  struct ComputeCapability {
    int major = 0;
    int minor = 0;
  };
  std::optional<ComputeCapability> cuda_compute_capability;
};

// One entry per device that the library counts, in index order; an entry is absent when
// its handle could not be had. Absent when the library cannot be loaded, lacks
// nvmlInit_v2 or fails it (then unloaded without nvmlShutdown), or its device count
// fails (then shut down and unloaded). `library` is a file name for the loader's search
// or a path.
std::optional<std::vector<std::optional<NvmlDevice>>> nvml_devices(
    const std::string& library = kNvmlLibrary);

}  // namespace platform

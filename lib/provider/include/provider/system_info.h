// The machine facts collected once at start: processor, NVIDIA GPUs, memory. Plain
// values; the worker stores them in the shared worker record and only hands them on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base {
class DebugFormatter;
}

namespace provider {

struct CPUInfo {
  std::string vendor;  // "Intel", "AMD", or the vendor identification unchanged
  std::string brand;   // the brand string; empty when the processor reports none
  std::optional<std::uint64_t> physical_core_count;  // absent when the query fails

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const CPUInfo&, const CPUInfo&) = default;
};

struct CudaComputeCapability {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const CudaComputeCapability&, const CudaComputeCapability&) = default;
};

struct GPUInfo {
  std::optional<std::string> vendor;    // "NVidia" in every entry collection makes
  std::optional<std::string> brand;     // the device name
  std::optional<std::uint64_t> memory;  // total device memory in bytes
  std::optional<CudaComputeCapability> cuda_compute_capability;

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const GPUInfo&, const GPUInfo&) = default;
};

struct MemoryInfo {
  std::uint64_t total_memory = 0;  // bytes; 0 when the query fails
  std::uint64_t total_swap = 0;    // bytes; 0 when the query fails

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

struct SystemInfo {
  CPUInfo cpu;
  // One entry per device the management library counts, in index order; an entry is
  // absent when its device handle could not be had. Absent when the library is missing.
  std::optional<std::vector<std::optional<GPUInfo>>> gpus;
  MemoryInfo memory;

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

}  // namespace provider

/*
 * Gathers the machine's CPU, memory and GPU facts into a SystemInfo. collect_system_info reads the
 * processor identification, the physical core count, the memory totals and the NVML devices from
 * the platform layer. It passes the raw values to cpu_info_from and gpu_info_from, which keep only
 * text that is valid UTF-8 and shorten known vendor signatures.
 */
#include "provider/capabilities/system_info.h"

#include "base/utf8.h"
#include "platform/memory.h"

namespace provider::capabilities {

// The two known signatures map to short names and any other signature passes through unchanged, so
// "GenuineIntel" gives "Intel" and "CyrixInstead" stays as it is.
std::string cpu_vendor_name(std::string_view identification) {
  if (identification == "GenuineIntel") return "Intel";
  if (identification == "AuthenticAMD") return "AMD";
  return std::string(identification);
}

CPUInfo cpu_info_from(const platform::ProcessorIdentification& id,
                      std::optional<std::uint64_t> physical_core_count) {
  CPUInfo cpu;
  // A vendor that is not UTF-8 falls back to the architecture name, so the field is never left
  // empty for that reason.
  cpu.vendor = base::is_valid_utf8(id.vendor) ? cpu_vendor_name(id.vendor)
                                              : std::string(platform::architecture_name());
  // A brand that is not UTF-8 becomes an empty string rather than failing the whole collection.
  cpu.brand = base::is_valid_utf8(id.brand) ? id.brand : std::string();
  cpu.physical_core_count = physical_core_count;
  return cpu;
}

std::optional<std::vector<std::optional<GPUInfo>>> gpu_info_from(
    const std::optional<std::vector<std::optional<platform::NvmlDevice>>>& devices) {
  // An absent device list stays absent, which differs from a present but empty list.
  if (!devices) return std::nullopt;
  std::vector<std::optional<GPUInfo>> gpus;
  gpus.reserve(devices->size());
  for (const auto& device : *devices) {
    // A device that could not be read keeps its slot as an empty entry, so the entries after it
    // keep their positions.
    if (!device) {
      gpus.emplace_back();
      continue;
    }
    GPUInfo gpu;
    // Every device read through NVML gets the same vendor string.
    gpu.vendor = "NVidia";
    if (device->name && base::is_valid_utf8(*device->name)) gpu.brand = *device->name;
    gpu.memory = device->total_memory;
    if (const auto& cc = device->cuda_compute_capability) {
      // The library's ints are taken bit for bit.
      gpu.cuda_compute_capability = CudaComputeCapability{static_cast<std::uint32_t>(cc->major),
                                                          static_cast<std::uint32_t>(cc->minor)};
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

SystemInfo collect_system_info(const SystemInfoSources& sources) {
  SystemInfo info;
  info.cpu = cpu_info_from(platform::processor_identification(),
                           platform::physical_core_count(sources.cpu_dir));
  const auto memory = platform::memory_totals();
  info.memory = MemoryInfo{memory.total_memory, memory.total_swap};
  info.gpus = gpu_info_from(platform::nvml_devices(sources.nvml_library));
  return info;
}

}  // namespace provider::capabilities

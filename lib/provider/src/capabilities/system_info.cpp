#include "provider/capabilities/system_info.h"

#include "platform/memory.h"

namespace provider::capabilities {

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string cpu_vendor_name(std::string_view identification) {
  if (identification == "GenuineIntel") return "Intel";
  if (identification == "AuthenticAMD") return "AMD";
  return std::string(identification);
}

CPUInfo cpu_info_from(const platform::ProcessorIdentification& id,
                      std::optional<std::uint64_t> physical_core_count) {
  CPUInfo cpu;
  cpu.vendor =
      is_utf8(id.vendor) ? cpu_vendor_name(id.vendor) : std::string(platform::architecture_name());
  cpu.brand = is_utf8(id.brand) ? id.brand : std::string();
  cpu.physical_core_count = physical_core_count;
  return cpu;
}

std::optional<std::vector<std::optional<GPUInfo>>> gpu_info_from(
    const std::optional<std::vector<std::optional<platform::NvmlDevice>>>& devices) {
  if (!devices) return std::nullopt;
  std::vector<std::optional<GPUInfo>> gpus;
  gpus.reserve(devices->size());
  for (const auto& device : *devices) {
    if (!device) {
      gpus.emplace_back();
      continue;
    }
    GPUInfo gpu;
    gpu.vendor = "NVidia";
    if (device->name && is_utf8(*device->name)) gpu.brand = *device->name;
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

// The machine facts of this machine, collected once at start, and their TOML text.
//
//   SystemInfo facts = collect_system_info();        // never fails; blocks for the queries
//   auto text = system_info_to_toml(facts);          // fails on an absent GPU entry
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/nvml.h"
#include "platform/processor.h"
#include "provider/error.h"
#include "provider/system_info.h"

namespace provider::capabilities {

// Where the facts come from; the defaults are the machine's own, tests point elsewhere.
struct SystemInfoSources {
  // The NVIDIA Management Library: a name for the loader's search or a path.
  std::string nvml_library = platform::kNvmlLibrary;
  // The kernel's processor folder with the cores' topology.
  std::filesystem::path cpu_dir = "/sys/devices/system/cpu";
};

// Processor, memory and NVIDIA GPUs. Nothing is logged; a fact that cannot be had is
// absent, zero or empty. The GPUs are always looked up (VORN_COMPUTE_USE_GPU only
// switches the GPU test off).
SystemInfo collect_system_info(const SystemInfoSources& sources = {});

// "Intel" for "GenuineIntel", "AMD" for "AuthenticAMD", anything else unchanged.
std::string cpu_vendor_name(std::string_view identification);

// The processor facts from the processor's own texts: a vendor identification that is
// not UTF-8 becomes the architecture's name, a brand that is not UTF-8 the empty text.
CPUInfo cpu_info_from(const platform::ProcessorIdentification& id,
                      std::optional<std::uint64_t> physical_core_count);

// The GPU list from the library's devices, entry by entry and in order; a name that is not
// UTF-8 leaves the brand absent.
std::optional<std::vector<std::optional<GPUInfo>>> gpu_info_from(
    const std::optional<std::vector<std::optional<platform::NvmlDevice>>>& devices);

// The facts as a TOML document: [cpu], [[gpus]] (with [gpus.cuda_compute_capability]),
// [memory], keys in field order, absent values left out, an empty GPU list as
// "gpus = []" ahead of the first table. Fails, and no text comes back, when the GPU list
// holds an absent entry, a number exceeds 2^63 - 1 or a text is not UTF-8.
base::Result<std::string, wrapped::TomlSerError> system_info_to_toml(const SystemInfo& info);

}  // namespace provider::capabilities

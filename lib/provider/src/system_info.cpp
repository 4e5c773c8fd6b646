/*
 * Gives each system-information record a debug rendering: every debug_fmt opens a struct named
 * after its type, adds one field per member under the member's own name, and finishes it. The
 * records nest, and each nested record is handed to field as it is.
 */
#include "provider/system_info.h"

#include "base/debug.h"

namespace provider {

void CPUInfo::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("CPUInfo")
      .field("vendor", vendor)
      .field("brand", brand)
      .field("physical_core_count", physical_core_count)
      .finish();
}

void CudaComputeCapability::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("CudaComputeCapability").field("major", major).field("minor", minor).finish();
}

void GPUInfo::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("GPUInfo")
      .field("vendor", vendor)
      .field("brand", brand)
      .field("memory", memory)
      .field("cuda_compute_capability", cuda_compute_capability)
      .finish();
}

void MemoryInfo::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("MemoryInfo")
      .field("total_memory", total_memory)
      .field("total_swap", total_swap)
      .finish();
}

// The top-level record: its cpu, gpus and memory are passed whole, so their renderings nest inside
// this one.
void SystemInfo::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("SystemInfo")
      .field("cpu", cpu)
      .field("gpus", gpus)
      .field("memory", memory)
      .finish();
}

}  // namespace provider

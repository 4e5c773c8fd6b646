// The fake management library's entry points (see fake_nvml.h). Signatures follow the
// published interface the agent's loader declares.
#define FAKE_NVML_NO_LOADER
#include "test_support/fake_nvml.h"

#include <cstring>

namespace {
// Scripted answers the entry points hand back; tests change them through fake_nvml_script and
// restore the defaults with fake_nvml_reset.
FakeNvmlScript g_script;
// Counts of calls to the entry points, plus the last name buffer length, for tests to check
// through fake_nvml_calls.
FakeNvmlCalls g_calls;

// A handle is the address of the device's script entry. Pointers are untyped, as the
// agent's declarations have them.
FakeNvmlDeviceScript* device_of(void* handle) { return static_cast<FakeNvmlDeviceScript*>(handle); }

// nvmlDeviceGetMemoryInfo writes its result through a cast of the caller's pointer to this struct,
// so the three fields are written in this order.
struct Memory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeNvmlScript* fake_nvml_script() { return &g_script; }
__attribute__((visibility("default"))) FakeNvmlCalls* fake_nvml_calls() { return &g_calls; }
// Both globals are reassigned in place, so handles taken earlier still point at the same device
// entries, which now hold default values.
__attribute__((visibility("default"))) void fake_nvml_reset() {
  g_script = FakeNvmlScript{};
  g_calls = FakeNvmlCalls{};
}

__attribute__((visibility("default"))) int nvmlInit_v2() {
  ++g_calls.init;
  return g_script.init_result;
}

// Counted, but it returns success whatever the script says.
__attribute__((visibility("default"))) int nvmlShutdown() {
  ++g_calls.shutdown;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned int* count) {
  ++g_calls.count;
  // A scripted error returns before *count is written, so the caller's variable keeps whatever it
  // held.
  if (g_script.count_result != 0) return g_script.count_result;
  *count = g_script.count;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                                                         void** device) {
  ++g_calls.handle;
  // Both bounds must hold before devices is indexed: an index at or past the scripted count, or at
  // 8 or above, gets 2.
  if (index >= g_script.count || index >= 8) return 2;  // invalid argument
  auto& script = g_script.devices[index];
  if (script.handle_result != 0) return script.handle_result;
  *device = &script;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetName(void* device, char* name,
                                                             unsigned int length) {
  ++g_calls.name;
  // Recorded before the scripted error check, so tests see the buffer size offered even when the
  // call fails.
  g_calls.last_name_length = length;
  auto* script = device_of(device);
  if (script->name_result != 0) return script->name_result;
  // Copies min(name_size, length) bytes and adds no terminator: name_size 12 with length 8 copies
  // 8 bytes, so the caller's buffer must already end in a zero where one is needed.
  std::size_t n = script->name_size < length ? script->name_size : length;
  std::memcpy(name, script->name, n);
  return 0;
}

// Not counted in g_calls.
__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo(void* device, void* out) {
  auto* script = device_of(device);
  if (script->memory_result != 0) return script->memory_result;
  auto* memory = static_cast<Memory*>(out);
  memory->total = script->total_memory;
  // Free is half the total, rounded down, and used is the rest: a total of 7 gives free 3 and used
  // 4.
  memory->free = script->total_memory / 2;
  memory->used = script->total_memory - memory->free;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetCudaComputeCapability(void* device,
                                                                              int* major,
                                                                              int* minor) {
  auto* script = device_of(device);
  if (script->compute_result != 0) return script->compute_result;
  *major = script->major;
  *minor = script->minor;
  return 0;
}
}

#include "platform/nvml.h"

#include <dlfcn.h>

#include <cstring>

namespace platform {

namespace {

// The few entry points of the management library that are used, declared from its
// published interface: every call returns 0 on success; a device is an opaque handle.
// Pointers are passed untyped, so that the call's type is the same whatever a library
// names its own structures (a sanitizer checks it when the library is one of ours).
using NvmlReturn = int;
constexpr NvmlReturn kNvmlSuccess = 0;
using NvmlDeviceHandle = void*;
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using CountFn = NvmlReturn (*)(unsigned int*);
using HandleFn = NvmlReturn (*)(unsigned int, void**);
using NameFn = NvmlReturn (*)(NvmlDeviceHandle, char*, unsigned int);
using MemoryFn = NvmlReturn (*)(NvmlDeviceHandle, void*);
using ComputeFn = NvmlReturn (*)(NvmlDeviceHandle, int*, int*);

// The name buffer the library is given; longer names are cut by the library itself.
constexpr unsigned int kNameBuffer = 96;

// Unloads the library when the query is over, however it ends.
class Loaded {
 public:
  explicit Loaded(const std::string& file)
      : handle_(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Loaded() {
    if (handle_) ::dlclose(handle_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  template <class Fn>
  Fn symbol(const char* name) const {
    void* address = ::dlsym(handle_, name);
    Fn fn = nullptr;
    static_assert(sizeof(fn) == sizeof(address));
    std::memcpy(&fn, &address, sizeof(fn));
    return fn;
  }

 private:
  void* handle_;
};

NvmlDevice query_device(const Loaded& library, NvmlDeviceHandle device) {
  NvmlDevice out;
  if (auto get_name = library.symbol<NameFn>("nvmlDeviceGetName")) {
    char name[kNameBuffer] = {};
    if (get_name(device, name, kNameBuffer) == kNvmlSuccess) {
      out.name = std::string(name, ::strnlen(name, kNameBuffer));
    }
  }
  if (auto get_memory = library.symbol<MemoryFn>("nvmlDeviceGetMemoryInfo")) {
    NvmlMemory memory{};
    if (get_memory(device, &memory) == kNvmlSuccess) out.total_memory = memory.total;
  }
  if (auto get_compute = library.symbol<ComputeFn>("nvmlDeviceGetCudaComputeCapability")) {
    int major = 0;
    int minor = 0;
    if (get_compute(device, &major, &minor) == kNvmlSuccess) {
      out.cuda_compute_capability = NvmlDevice::ComputeCapability{major, minor};
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::optional<NvmlDevice>>> nvml_devices(const std::string& library) {
  Loaded loaded(library);
  if (!loaded) return std::nullopt;
  auto init = loaded.symbol<InitFn>("nvmlInit_v2");
  if (!init || init() != kNvmlSuccess) return std::nullopt;

  std::optional<std::vector<std::optional<NvmlDevice>>> devices;
  unsigned int count = 0;
  auto get_count = loaded.symbol<CountFn>("nvmlDeviceGetCount_v2");
  if (get_count && get_count(&count) == kNvmlSuccess) {
    auto get_handle = loaded.symbol<HandleFn>("nvmlDeviceGetHandleByIndex_v2");
    devices.emplace();
    devices->reserve(count);
    for (unsigned int index = 0; index < count; ++index) {
      NvmlDeviceHandle device = nullptr;
      if (!get_handle || get_handle(index, &device) != kNvmlSuccess) {
        devices->emplace_back();
        continue;
      }
      devices->emplace_back(query_device(loaded, device));
    }
  }
  if (auto shutdown = loaded.symbol<ShutdownFn>("nvmlShutdown")) shutdown();
  return devices;
}

}  // namespace platform

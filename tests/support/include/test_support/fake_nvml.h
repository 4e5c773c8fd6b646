// A stand-in for the NVIDIA Management Library: a shared library (target fake_nvml) that
// exports the entry points the agent calls, answering from a script.
//
// A test loads the library itself (so that it stays loaded, and keeps its script, while
// the code under test loads and unloads it), scripts it and points the code at its path:
//
//   test_support::FakeNvml nvml;             // dlopen(FAKE_NVML_LIBRARY)
//   nvml.script().count = 2;
//   nvml.script().devices[0].handle_result = 999;
//   ... collect with library path nvml.path() ...
//   EXPECT_EQ(nvml.calls().shutdown, 1);
#pragma once

#include <cstddef>

extern "C" {

struct FakeNvmlDeviceScript {
  int handle_result;                // nvmlDeviceGetHandleByIndex_v2's result
  int name_result;                  // nvmlDeviceGetName's result
  char name[128];                   // the bytes written (at most the given length)
  std::size_t name_size;            // how many of them
  int memory_result;                // nvmlDeviceGetMemoryInfo's result
  unsigned long long total_memory;  // the total written
  int compute_result;               // nvmlDeviceGetCudaComputeCapability's result
  int major;
  int minor;
};

struct FakeNvmlScript {
  int init_result;   // nvmlInit_v2's result
  int count_result;  // nvmlDeviceGetCount_v2's result
  unsigned count;    // the device count (at most 8 devices are scripted)
  FakeNvmlDeviceScript devices[8];
};

// What the library was asked, since the last reset.
struct FakeNvmlCalls {
  int init;
  int count;
  int handle;
  int name;
  int shutdown;
  unsigned last_name_length;  // the buffer length the last name call was given
};

// The library's own script and counters (exported by the fake library).
FakeNvmlScript* fake_nvml_script();
FakeNvmlCalls* fake_nvml_calls();
// Every result success, no device, counters zero.
void fake_nvml_reset();
}

#ifndef FAKE_NVML_NO_LOADER
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "test_support/built_file.h"

namespace test_support {

// Holds the fake library loaded for the life of the object. `path` is the library's file
// (tests get it as the compile definition FAKE_NVML_LIBRARY, relative to the test program).
class FakeNvml {
 public:
  explicit FakeNvml(std::string path
#ifdef FAKE_NVML_LIBRARY
                    = built_file(FAKE_NVML_LIBRARY)
#endif
                        )
      : path_(std::move(path)), handle_(::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error("cannot load the fake NVML library " + path_);
    script_ = reinterpret_cast<FakeNvmlScript* (*)()>(::dlsym(handle_, "fake_nvml_script"))();
    calls_ = reinterpret_cast<FakeNvmlCalls* (*)()>(::dlsym(handle_, "fake_nvml_calls"))();
    reset_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_nvml_reset"));
    reset();
  }
  ~FakeNvml() { ::dlclose(handle_); }
  FakeNvml(const FakeNvml&) = delete;
  FakeNvml& operator=(const FakeNvml&) = delete;

  const std::string& path() const { return path_; }
  // Every result success, no device, counters zero.
  void reset() { reset_(); }
  FakeNvmlScript& script() { return *script_; }
  const FakeNvmlCalls& calls() const { return *calls_; }
  // A device with every call succeeding.
  FakeNvmlDeviceScript& device(unsigned index, const std::string& name, unsigned long long memory,
                               int major, int minor) {
    auto& d = script_->devices[index];
    d = FakeNvmlDeviceScript{};
    name.copy(d.name, sizeof d.name);
    d.name_size = name.size() < sizeof d.name ? name.size() : sizeof d.name;
    d.total_memory = memory;
    d.major = major;
    d.minor = minor;
    return d;
  }

 private:
  std::string path_;
  void* handle_;
  FakeNvmlScript* script_ = nullptr;
  FakeNvmlCalls* calls_ = nullptr;
  void (*reset_)() = nullptr;
};

}  // namespace test_support
#endif

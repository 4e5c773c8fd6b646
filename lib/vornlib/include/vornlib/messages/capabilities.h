// The node capability report (tag "V028"), only ever written.
//
//   NodeCapabilitiesProto{caps}.to_json()
//   {"version":"V028","docker":{"cpu":{..},"gpus":[..],"memory":{"version":"MemoryCapabilities",..}}
//    |null,"client_version":"0.28.0"}
//   operator== decides whether a new report differs from the one sent last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"

namespace vornlib::messages {

struct CPUCapabilities {
  std::string vendor;
  std::string brand;
  std::uint32_t physical_core_count = 0;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const CPUCapabilities&) const = default;
};

struct CUDAComputeCapability {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const CUDAComputeCapability&) const = default;
};

struct GPUCapabilities {
  std::string vendor;
  std::string brand;
  std::uint64_t memory = 0;  // bytes
  CUDAComputeCapability cuda_compute_capability;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const GPUCapabilities&) const = default;
};

struct MemoryCapabilities {
  std::uint64_t total_memory = 0;  // bytes
  std::uint64_t total_swap = 0;    // bytes
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const MemoryCapabilities&) const = default;
};

struct DockerCapabilities {
  CPUCapabilities cpu;
  std::vector<GPUCapabilities> gpus;  // in the order found; order matters for equality
  MemoryCapabilities memory;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const DockerCapabilities&) const = default;
};

struct NodeCapabilities {
  std::optional<DockerCapabilities> docker;  // absent: the Docker Engine is unusable
  std::string client_version;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const NodeCapabilities&) const = default;
};

struct NodeCapabilitiesProto {
  static constexpr std::string_view kVersion = "V028";
  NodeCapabilities content;

  std::string to_json() const;
  bool operator==(const NodeCapabilitiesProto&) const = default;
};

}  // namespace vornlib::messages

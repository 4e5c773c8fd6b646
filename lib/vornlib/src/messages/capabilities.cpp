#include "vornlib/messages/capabilities.h"

#include "envelope.h"

namespace vornlib::messages {
namespace {

void write_docker(json::Writer& w, const DockerCapabilities& d) {
  w.begin_object();
  w.key("cpu");
  w.begin_object();
  w.key("vendor");
  w.string(d.cpu.vendor);
  w.key("brand");
  w.string(d.cpu.brand);
  w.key("physical_core_count");
  w.number(d.cpu.physical_core_count);
  w.end_object();
  w.key("gpus");
  w.begin_array();
  for (const auto& g : d.gpus) {
    w.begin_object();
    w.key("vendor");
    w.string(g.vendor);
    w.key("brand");
    w.string(g.brand);
    w.key("memory");
    w.number(g.memory);
    w.key("cuda_compute_capability");
    w.begin_object();
    w.key("major");
    w.number(g.cuda_compute_capability.major);
    w.key("minor");
    w.number(g.cuda_compute_capability.minor);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("memory");
  // The memory record alone carries its own name as a "version" entry.
  w.begin_object();
  w.key("version");
  w.string("MemoryCapabilities");
  w.key("total_memory");
  w.number(d.memory.total_memory);
  w.key("total_swap");
  w.number(d.memory.total_swap);
  w.end_object();
  w.end_object();
}

}  // namespace

void CPUCapabilities::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("CPUCapabilities")
      .field("vendor", vendor)
      .field("brand", brand)
      .field("physical_core_count", physical_core_count)
      .finish();
}

void CUDAComputeCapability::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("CUDAComputeCapability").field("major", major).field("minor", minor).finish();
}

void GPUCapabilities::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("GPUCapabilities")
      .field("vendor", vendor)
      .field("brand", brand)
      .field("memory", memory)
      .field("cuda_compute_capability", cuda_compute_capability)
      .finish();
}

void MemoryCapabilities::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("MemoryCapabilities")
      .field("total_memory", total_memory)
      .field("total_swap", total_swap)
      .finish();
}

void DockerCapabilities::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("DockerCapabilities")
      .field("cpu", cpu)
      .field("gpus", gpus)
      .field("memory", memory)
      .finish();
}

void NodeCapabilities::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("NodeCapabilities")
      .field("docker", docker)
      .field("client_version", client_version)
      .finish();
}

std::string NodeCapabilitiesProto::to_json() const {
  json::Writer w;
  detail::begin_envelope(w, kVersion);
  w.key("docker");
  if (content.docker) {
    write_docker(w, *content.docker);
  } else {
    w.null();
  }
  w.key("client_version");
  w.string(content.client_version);
  w.end_object();
  return std::move(w).take();
}

}  // namespace vornlib::messages

/*
 * Gives each of a node's capability records a field table, so the shared record helpers read,
 * write and print them. Every debug_fmt goes through debug_record. NodeCapabilitiesProto::to_json
 * writes the versioned envelope with NodeCapabilities's fields. The one special field is
 * DockerCapabilities::memory: it is written through NamedByVersion as an object whose first entry,
 * "version", holds the record's name, followed by the ordinary MemoryCapabilities fields.
 */
#include "vornlib/messages/capabilities.h"

#include "record.h"

namespace vornlib::messages {

namespace detail {

// The memory record alone carries its own name as a "version" entry, ahead of its fields.
struct NamedByVersion : ByType {
  // Replaces only ByType's write, so this field is still read and printed by its type like any
  // other.
  static void write(json::Writer& w, const MemoryCapabilities& m);
};

template <>
inline constexpr auto kRecord<CPUCapabilities> =
    record("CPUCapabilities", field<&CPUCapabilities::vendor>("vendor", required),
           field<&CPUCapabilities::brand>("brand", required),
           field<&CPUCapabilities::physical_core_count>("physical_core_count", required));

template <>
inline constexpr auto kRecord<CUDAComputeCapability> =
    record("CUDAComputeCapability", field<&CUDAComputeCapability::major>("major", required),
           field<&CUDAComputeCapability::minor>("minor", required));

template <>
inline constexpr auto kRecord<GPUCapabilities> =
    record("GPUCapabilities", field<&GPUCapabilities::vendor>("vendor", required),
           field<&GPUCapabilities::brand>("brand", required),
           field<&GPUCapabilities::memory>("memory", required),
           field<&GPUCapabilities::cuda_compute_capability>("cuda_compute_capability", required));

template <>
inline constexpr auto kRecord<MemoryCapabilities> =
    record("MemoryCapabilities", field<&MemoryCapabilities::total_memory>("total_memory", required),
           field<&MemoryCapabilities::total_swap>("total_swap", required));

template <>
inline constexpr auto kRecord<DockerCapabilities> =
    record("DockerCapabilities", field<&DockerCapabilities::cpu>("cpu", required),
           field<&DockerCapabilities::gpus>("gpus", required),
           field<&DockerCapabilities::memory, NamedByVersion>("memory", required));

// docker is optional here, so its member must be a std::optional; otherwise field throws during
// constant evaluation and the build fails.
template <>
inline constexpr auto kRecord<NodeCapabilities> =
    record("NodeCapabilities", field<&NodeCapabilities::docker>("docker", optional),
           field<&NodeCapabilities::client_version>("client_version", required));

void NamedByVersion::write(json::Writer& w, const MemoryCapabilities& m) {
  w.begin_object();
  w.key("version");
  // The name written is the table's own name, so the output is
  // {"version":"MemoryCapabilities","total_memory":...,"total_swap":...}.
  w.string(kRecord<MemoryCapabilities>.name);
  kRecord<MemoryCapabilities>.fields.write(w, m);
  w.end_object();
}

}  // namespace detail

void CPUCapabilities::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

void CUDAComputeCapability::debug_fmt(base::DebugFormatter& f) const {
  detail::debug_record(f, *this);
}

void GPUCapabilities::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

void MemoryCapabilities::debug_fmt(base::DebugFormatter& f) const {
  detail::debug_record(f, *this);
}

void DockerCapabilities::debug_fmt(base::DebugFormatter& f) const {
  detail::debug_record(f, *this);
}

void NodeCapabilities::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

std::string NodeCapabilitiesProto::to_json() const {
  // Output is {"version":kVersion,"docker":...,"client_version":...}: the tag first, then the
  // fields in table order, with docker written as null when it is absent.
  return detail::write_message(kVersion, content, detail::kRecord<NodeCapabilities>.fields);
}

}  // namespace vornlib::messages

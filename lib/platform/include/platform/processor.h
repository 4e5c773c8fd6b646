// The processor's facts as the machine gives them: the identification texts of the
// CPUID instruction (or, on other architectures, the architecture's name and the model
// line of /proc/cpuinfo) and the number of physical cores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The bytes the processor reports, not checked as UTF-8.
struct ProcessorIdentification {
  // x86: CPUID leaf 0, EBX, EDX and ECX, each least significant byte first, cut at the
  // first zero byte. Elsewhere: architecture_name().
  std::string vendor;
  // x86: leaves 0x80000002..0x80000004 (EAX, EBX, ECX, EDX each), cut at the first zero
  // byte; empty when the highest extended leaf is below 0x80000004. Elsewhere: the model
  // line of /proc/cpuinfo, empty when it has none.
  std::string brand;
};

ProcessorIdentification processor_identification();

// The bytes of `registers`, each least significant byte first, cut at the first zero.
std::string register_text(std::span<const std::uint32_t> registers);

// The brand of a CPUID brand query: `highest_extended` is what leaf 0x80000000 gave in
// EAX, `leaves` the twelve registers of leaves 0x80000002..0x80000004 (ignored when the
// highest leaf is lower, which gives the empty text).
std::string brand_text(std::uint32_t highest_extended, std::span<const std::uint32_t, 12> leaves);

// The model text of a /proc/cpuinfo content: the value of the first "model name",
// "Model", "cpu model", "Processor" or "cpu" line that has one (those keys in that order
// of preference); none when there is no such line.
std::optional<std::string> cpuinfo_model(std::string_view cpuinfo);

// The name of the processor architecture this program runs on, in the names the server
// knows: "Intel x86", "(Intel or AMD) x64", "ARM", "ARM x64", "MIPS", "PPC", or
// "unknown".
std::string_view architecture_name();

// Physical cores (not logical processors): the distinct sibling sets of the online
// processors under `cpu_dir` (cpuN/topology/core_cpus_list, else thread_siblings_list).
// None when the folder cannot be read or no processor has a topology.
std::optional<std::uint64_t> physical_core_count(
    const std::filesystem::path& cpu_dir = "/sys/devices/system/cpu");

}  // namespace platform

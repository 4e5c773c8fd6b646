/*
 * Identifies the processor and counts physical cores on Linux. On x86 the vendor and brand come
 * from CPUID registers, each turned into text through register_text. On other architectures the
 * vendor is the architecture's name and the brand is the model line that cpuinfo_model picks from
 * /proc/cpuinfo. The core count groups the cpuN entries of a sysfs cpu directory by their sibling
 * list, and each distinct list counts as one core.
 */
#include "platform/processor.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VORN_HAVE_CPUID 1
#endif

#include <array>
#include <set>
#include <system_error>

#include "platform/read_file.h"

namespace platform {

namespace {

// Reads at most 64 KiB and keeps only the text before the first newline, without trailing CR, LF
// or spaces; none when the file cannot be read or is empty.
std::optional<std::string> read_first_line(const std::filesystem::path& file) {
  // A list of processors in /sys: one short line.
  const std::optional<std::string> text = read_file_start(file, 64 * 1024);
  if (!text || text->empty()) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  // For "  ab \n": first is 2, last is 3, giving "ab".
  return text.substr(first, last - first + 1);
}

}  // namespace

// Each register gives four characters, lowest byte first, so 0x64636261 gives "abcd"; the first
// NUL ends the whole text, which drops a brand's zero padding.
std::string register_text(std::span<const std::uint32_t> registers) {
  std::string out;
  for (std::uint32_t value : registers) {
    for (int byte = 0; byte < 4; ++byte) {
      char c = static_cast<char>((value >> (8 * byte)) & 0xFF);
      if (c == '\0') return out;
      out.push_back(c);
    }
  }
  return out;
}

std::string brand_text(std::uint32_t highest_extended, std::span<const std::uint32_t, 12> leaves) {
  // Twelve registers from three leaves make the brand; a processor whose highest extended leaf
  // stops short of the third gets an empty brand.
  if (highest_extended < 0x80000004u) return {};
  return register_text(leaves);
}

std::optional<std::string> cpuinfo_model(std::string_view cpuinfo) {
  // Each architecture's kernel names the model line differently.
  constexpr std::array<std::string_view, 5> kKeys = {"model name", "Model", "cpu model",
                                                     "Processor", "cpu"};
  // One slot per key keeps that key's first non-empty value; the earliest key in kKeys wins
  // regardless of line order, so "model name" beats "Processor" wherever each appears.
  std::array<std::optional<std::string>, kKeys.size()> found;
  while (!cpuinfo.empty()) {
    auto end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (value.empty()) continue;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i] && !found[i]) found[i] = std::string(value);
    }
  }
  for (auto& value : found) {
    if (value) return value;
  }
  return std::nullopt;
}

std::string_view architecture_name() {
#if defined(__x86_64__)
  return "(Intel or AMD) x64";
#elif defined(__i386__)
  return "Intel x86";
#elif defined(__aarch64__)
  return "ARM x64";
#elif defined(__arm__)
  return "ARM";
#elif defined(__mips__)
  return "MIPS";
#elif defined(__powerpc__) || defined(__powerpc64__)
  return "PPC";
#else
  return "unknown";
#endif
}

ProcessorIdentification processor_identification() {
  ProcessorIdentification out;
#ifdef VORN_HAVE_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    // The vendor's characters are spread over EBX, EDX and ECX, in that order.
    const std::array<std::uint32_t, 3> vendor = {ebx, edx, ecx};
    out.vendor = register_text(vendor);
  }
  unsigned highest = __get_cpuid_max(0x80000000u, nullptr);
  std::array<std::uint32_t, 12> leaves{};
  // Without these leaves the array stays zero, and brand_text returns empty anyway.
  if (highest >= 0x80000004u) {
    for (unsigned i = 0; i < 3; ++i) {
      __cpuid(0x80000002u + i, eax, ebx, ecx, edx);
      leaves[4 * i] = eax;
      leaves[4 * i + 1] = ebx;
      leaves[4 * i + 2] = ecx;
      leaves[4 * i + 3] = edx;
    }
  }
  out.brand = brand_text(highest, leaves);
#else
  out.vendor = std::string(architecture_name());
  // An unreadable file gives empty text and so an empty brand.
  const std::string text = read_file_start("/proc/cpuinfo", 4 * 1024 * 1024).value_or("");
  out.brand = cpuinfo_model(text).value_or(std::string());
#endif
  return out;
}

std::optional<std::uint64_t> physical_core_count(const std::filesystem::path& cpu_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(cpu_dir, ec);
  if (ec) return std::nullopt;
  // Hyper-threads of one core share one sibling set; so do the cores' own entries.
  std::set<std::string> cores;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Keeps only "cpu" followed by digits alone, such as cpu12; cpufreq or a bare "cpu" is
    // skipped.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    const auto topology = entry.path() / "topology";
    auto siblings = read_first_line(topology / "core_cpus_list");
    // When core_cpus_list cannot be read, thread_siblings_list gives the same grouping.
    if (!siblings) siblings = read_first_line(topology / "thread_siblings_list");
    if (siblings && !siblings->empty()) cores.insert(std::move(*siblings));
  }
  // No readable sibling list means none, not zero cores.
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

}  // namespace platform

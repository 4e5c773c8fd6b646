// The processor and memory facts: CPUID texts, /proc/cpuinfo model lines, cores from a
// topology tree, and the overflow rule of the memory sizes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "platform/memory.h"
#include "platform/processor.h"
#include "test_support/temp_dir.h"

namespace {

using test_support::TempDir;

// Creates the missing parent folders first, as the topology files below lie several levels deep.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, content);
}

// Puts the first character in the least significant byte, the order in which register_text reads a
// register; the array's fifth element is the literal's terminator and is not used. For example
// word("Genu") has 'G' in bits 0 to 7 and 'u' in bits 24 to 31.
std::uint32_t word(const char (&four)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(four[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[3])) << 24;
}

TEST(ProcessorTexts, RegistersLeastSignificantByteFirstCutAtZero) {
  // Leaf 0 of an Intel processor: EBX "Genu", EDX "ineI", ECX "ntel".
  const std::array<std::uint32_t, 3> intel = {word("Genu"), word("ineI"), word("ntel")};
  EXPECT_EQ(platform::register_text(intel), "GenuineIntel");
  // word("Ab\0c") holds 'A', 'b', a zero byte and 'c'. The text stops at the zero byte, so neither
  // the 'c' nor the later registers appear.
  const std::array<std::uint32_t, 3> cut = {word("Ab\0c"), word("defg"), 0};
  EXPECT_EQ(platform::register_text(cut), "Ab");
  // A zero first register gives an empty text even though a later register is filled.
  const std::array<std::uint32_t, 3> empty = {0, word("abcd"), 0};
  EXPECT_EQ(platform::register_text(empty), "");
}

TEST(ProcessorTexts, BrandNeedsTheThirdBrandLeafAndKeepsBlanks) {
  // Three brand leaves of four registers each make 48 bytes. They are zero-filled, so the 20
  // copied bytes below are followed by a terminator.
  std::array<std::uint32_t, 12> leaves{};
  const char* brand = "  Fancy CPU @ 3.0GHz";
  std::memcpy(leaves.data(), brand, std::strlen(brand));
  EXPECT_EQ(platform::brand_text(0x80000004u, leaves), "  Fancy CPU @ 3.0GHz");
  EXPECT_EQ(platform::brand_text(0x80000008u, leaves), "  Fancy CPU @ 3.0GHz");
  // A highest extended leaf below 0x80000004 means the brand leaves are absent, so the brand is
  // empty; any higher leaf, as 0x80000008, still counts.
  EXPECT_EQ(platform::brand_text(0x80000003u, leaves), "");
  std::array<std::uint32_t, 12> full;
  full.fill(word("abcd"));
  // Every byte is non-zero and no terminator follows, so the text stops at the 48 bytes of the
  // leaves.
  EXPECT_EQ(platform::brand_text(0x80000004u, full).size(), 48u);
}

TEST(ProcessorTexts, CpuinfoModelLineOfEachArchitecture) {
  struct Case {
    const char* text;
    std::optional<std::string> model;
  };
  // The model key differs by architecture: "model name" on x86, "Model" on ARM, "cpu" on POWER and
  // "cpu model" on MIPS. A listing with none gives nothing, and an empty "model name" value gives
  // way to a later "Model" line.
  const Case cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
       "model name\t: Intel(R) Xeon(R)\ncpu MHz\t\t: 2000\n",
       "Intel(R) Xeon(R)"},
      {"processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n\nHardware\t: BCM\n"
       "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n",
       "Raspberry Pi 4 Model B Rev 1.4"},
      {"processor\t: 0\ncpu\t\t: POWER9 (architected)\nclock\t\t: 2200MHz\n",
       "POWER9 (architected)"},
      {"system type\t\t: MT7621\ncpu model\t\t: MIPS 1004Kc V2.15\n", "MIPS 1004Kc V2.15"},
      {"processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\n", std::nullopt},
      {"model name\t:\nModel\t: second\n", "second"},
      {"", std::nullopt},
  };
  // The listing is printed when a case fails, so the failing case can be seen.
  for (const auto& c : cases) EXPECT_EQ(platform::cpuinfo_model(c.text), c.model) << c.text;
}

TEST(ProcessorCores, DistinctSiblingSetsOfATopologyTree) {
  TempDir dir;
  // 4 cores with 2 threads each: cpuN and cpuN+4 share a core.
  for (int cpu = 0; cpu < 8; ++cpu) {
    const int core = cpu % 4;
    write_file(dir.path() / ("cpu" + std::to_string(cpu)) / "topology" / "core_cpus_list",
               std::to_string(core) + "," + std::to_string(core + 4) + "\n");
  }
  // Neither the folder's other entries nor an offline processor (no topology) count.
  write_file(dir.path() / "cpufreq" / "topology" / "core_cpus_list", "99\n");
  write_file(dir.path() / "online", "0-7\n");
  std::filesystem::create_directories(dir.path() / "cpu8");
  // Eight processor folders name the four sets 0,4 to 3,7, and each set counts once.
  EXPECT_EQ(platform::physical_core_count(dir.path()), 4u);

  // Older kernels name the file thread_siblings_list.
  TempDir old;
  write_file(old.path() / "cpu0" / "topology" / "thread_siblings_list", "0\n");
  write_file(old.path() / "cpu1" / "topology" / "thread_siblings_list", "1\n");
  EXPECT_EQ(platform::physical_core_count(old.path()), 2u);

  TempDir none;
  // Both a tree with no processor folders and a folder that does not exist give no count rather
  // than zero.
  EXPECT_EQ(platform::physical_core_count(none.path()), std::nullopt);
  EXPECT_EQ(platform::physical_core_count(none.path() / "missing"), std::nullopt);
}

TEST(ProcessorCores, ThisMachineHasAtLeastOneCore) {
  auto cores = platform::physical_core_count();
  ASSERT_TRUE(cores.has_value());
  EXPECT_GE(*cores, 1u);
}

TEST(Memory, SizesSaturateInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(platform::saturating_multiply(4096, 1000), 4096000u);
  EXPECT_EQ(platform::saturating_multiply(kMax, 1), kMax);
  // kMax / 2 + 1 is 2 to the power 63, and doubling it would need 65 bits, so the result is
  // clamped to kMax instead of wrapping to 0.
  EXPECT_EQ(platform::saturating_multiply(kMax / 2 + 1, 2), kMax);
  EXPECT_EQ(platform::saturating_multiply(0, kMax), 0u);
  EXPECT_GT(platform::memory_totals().total_memory, 0u);
}

}  // namespace

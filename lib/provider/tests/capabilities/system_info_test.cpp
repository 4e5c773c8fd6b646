// The machine facts: the processor's texts, the GPU list through the fake management
// library, and the TOML text (parsed back with toml++).
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <limits>
#include <string>

#include "provider/capabilities/system_info.h"
#include "test_support/fake_nvml.h"
#include "test_support/utf8_cases.h"

namespace provider::capabilities {
namespace {

using test_support::FakeNvml;

// Vendor ids are mapped only on an exact match: "GenuineIntel" gives "Intel" and "AuthenticAMD"
// gives "AMD". Any other id, including one with a trailing space or a mere prefix, is kept as
// given. A vendor id that is not valid UTF-8 falls back to the architecture name. A brand that is
// not valid UTF-8 becomes empty while the vendor is still mapped.
TEST(CpuFacts, VendorNamesAndTextsThatAreNotUtf8) {
  struct Case {
    std::string vendor_id;
    std::string brand;
    std::string vendor;
    std::string expected_brand;
  };
  // The expected vendor for the case whose vendor id is not valid UTF-8.
  const std::string arch(platform::architecture_name());
  // The AMD brand's surrounding spaces are expected back unchanged, so brands are not trimmed.
  const Case cases[] = {
      {"GenuineIntel", "Intel(R) Core(TM)", "Intel", "Intel(R) Core(TM)"},
      {"AuthenticAMD", "  AMD Ryzen 7  ", "AMD", "  AMD Ryzen 7  "},
      {"CentaurHauls", "", "CentaurHauls", ""},
      {"GenuineIntel ", "x", "GenuineIntel ", "x"},
      {"Genuine", "x", "Genuine", "x"},
      {"", "", "", ""},
      {"Genuine\xFFntel", "ok", arch, "ok"},
      {"GenuineIntel", "bad \xC3(", "Intel", ""},
  };
  for (const auto& c : cases) {
    // The core count is passed in beside the two texts and comes back unchanged in each case.
    CPUInfo cpu = cpu_info_from({c.vendor_id, c.brand}, 8);
    // Streaming the input after each check names the failing case in the test output.
    EXPECT_EQ(cpu.vendor, c.vendor) << c.vendor_id;
    EXPECT_EQ(cpu.brand, c.expected_brand) << c.brand;
    EXPECT_EQ(cpu.physical_core_count, 8u);
  }
  // An unknown core count stays unknown rather than turning into zero.
  EXPECT_EQ(cpu_info_from({"AuthenticAMD", ""}, std::nullopt).physical_core_count, std::nullopt);
}

// A brand from the shared UTF-8 table is expected back byte for byte when valid, and as an empty
// string otherwise.
TEST(CpuFacts, BrandsThatAreNotUtf8AreLeftOut) {
  for (const auto& c : test_support::kUtf8Cases) {
    SCOPED_TRACE(c.name);
    const std::string brand(c.bytes);
    EXPECT_EQ(cpu_info_from({"GenuineIntel", brand}, 8).brand, c.valid ? brand : "");
  }
}

// This reads the host's real processor and memory, so only lower bounds are checked. The fake
// library keeps the GPU part away from any real driver.
TEST(CollectSystemInfo, ThisMachinesProcessorAndMemory) {
  FakeNvml nvml;
  SystemInfo info = collect_system_info({nvml.path()});
  EXPECT_FALSE(info.cpu.vendor.empty());
  ASSERT_TRUE(info.cpu.physical_core_count.has_value());
  EXPECT_GE(*info.cpu.physical_core_count, 1u);
  EXPECT_GT(info.memory.total_memory, 0u);
}

// The GPU list is absent, not empty, when the library cannot be loaded, lacks the init symbol,
// fails to start, or fails to count devices.
TEST(CollectSystemInfo, NoUsableLibraryMeansNoGpuList) {
  // Not there at all; a library without nvmlInit_v2.
  for (std::string library : {"/nonexistent/libnvidia-ml.so.1", "libm.so.6"}) {
    EXPECT_EQ(collect_system_info({library}).gpus, std::nullopt) << library;
  }
  FakeNvml nvml;
  // The call counters then show that nothing is asked after a failed start.
  nvml.script().init_result = 1;  // uninitialized
  EXPECT_EQ(collect_system_info({nvml.path()}).gpus, std::nullopt);
  EXPECT_EQ(nvml.calls().init, 1);
  EXPECT_EQ(nvml.calls().count, 0);
  EXPECT_EQ(nvml.calls().shutdown, 0);  // a library that did not start is not shut down

  // This time the start succeeds and only the device count fails. Because the library started, it
  // is shut down exactly once.
  nvml.reset();
  nvml.script().count_result = 999;
  EXPECT_EQ(collect_system_info({nvml.path()}).gpus, std::nullopt);
  EXPECT_EQ(nvml.calls().shutdown, 1);
}

// A library that works but reports no devices gives an engaged, empty list, which is distinct from
// an absent one.
TEST(CollectSystemInfo, LibraryWithoutDevicesGivesAnEmptyList) {
  FakeNvml nvml;
  auto info = collect_system_info({nvml.path()});
  ASSERT_TRUE(info.gpus.has_value());
  EXPECT_TRUE(info.gpus->empty());
  EXPECT_EQ(nvml.calls().shutdown, 1);
}

// A failed handle drops the whole entry to nullopt, while a failed name, memory or capability call
// blanks only that field. The vendor is "NVidia" in every entry that exists.
TEST(CollectSystemInfo, EachDeviceAndEachFieldOnItsOwn) {
  FakeNvml nvml;
  auto& script = nvml.script();
  // The count of six matches the six scripted devices, indexed 0 to 5.
  script.count = 6;
  nvml.device(0, "", 0, 0, 0).handle_result = 999;                  // no handle
  nvml.device(1, "NVIDIA GeForce RTX 3080", 10737418240ull, 8, 6);  // all there
  nvml.device(2, "name fails", 1024, 7, 5).name_result = 999;       // no brand
  nvml.device(3, "no memory", 0, 7, 0).memory_result = 999;         // no memory
  nvml.device(4, "no compute", 2048, 0, 0).compute_result = 999;    // no capability
  // A name that is not valid UTF-8 becomes an absent brand, the same as a failed name call. The -1
  // major is expected back as 0xFFFFFFFF.
  nvml.device(5, "bad \xFF name", 4096, -1, 3);                     // not UTF-8

  auto info = collect_system_info({nvml.path()});
  ASSERT_TRUE(info.gpus.has_value());
  const auto& gpus = *info.gpus;
  // Entries keep their device positions, so a missing device leaves a nullopt slot instead of
  // shifting the rest.
  ASSERT_EQ(gpus.size(), 6u);
  EXPECT_EQ(gpus[0], std::nullopt);
  EXPECT_EQ(gpus[1], (GPUInfo{"NVidia", "NVIDIA GeForce RTX 3080", 10737418240ull,
                              CudaComputeCapability{8, 6}}));
  EXPECT_EQ(gpus[2], (GPUInfo{"NVidia", std::nullopt, 1024, CudaComputeCapability{7, 5}}));
  EXPECT_EQ(gpus[3], (GPUInfo{"NVidia", "no memory", std::nullopt, CudaComputeCapability{7, 0}}));
  EXPECT_EQ(gpus[4], (GPUInfo{"NVidia", "no compute", 2048, std::nullopt}));
  // The library's ints are kept bit for bit.
  EXPECT_EQ(gpus[5],
            (GPUInfo{"NVidia", std::nullopt, 4096, CudaComputeCapability{0xFFFFFFFFu, 3}}));
  // The name is asked for with a 96-byte buffer.
  EXPECT_EQ(nvml.calls().last_name_length, 96u);
  EXPECT_EQ(nvml.calls().shutdown, 1);
}

TEST(CollectSystemInfo, NameIsCutAtItsZeroOrTheBufferEnd) {
  FakeNvml nvml;
  nvml.script().count = 2;
  // The explicit length keeps the embedded zero, so the fake returns bytes after it, and the brand
  // must stop at "short".
  nvml.device(0, std::string("short\0rest", 10), 1, 1, 1);
  // With no zero byte in 120 characters, the brand is cut at the 96-byte buffer end.
  nvml.device(1, std::string(120, 'n'), 1, 1, 1);  // the library fills the whole buffer
  auto info = collect_system_info({nvml.path()});
  ASSERT_TRUE(info.gpus && info.gpus->size() == 2);
  EXPECT_EQ((*info.gpus)[0]->brand, "short");
  EXPECT_EQ((*info.gpus)[1]->brand, std::string(96, 'n'));
}

// A fixed machine in which only the GPU list varies between the TOML tests.
SystemInfo sample(std::optional<std::vector<std::optional<GPUInfo>>> gpus) {
  SystemInfo info;
  info.cpu = CPUInfo{"Intel", "Intel(R) Xeon(R) CPU @ 2.20GHz", 8};
  info.gpus = std::move(gpus);
  info.memory = MemoryInfo{34359738368ull, 2147483648ull};
  return info;
}

// Tables come out in this order: [cpu], then one [[gpus]] per device with its capability as a
// sub-table, then [memory]. A blank line separates each table, and absent optional fields are left
// out.
TEST(SystemInfoToml, TextWithTwoGpus) {
  auto text = system_info_to_toml(sample(std::vector<std::optional<GPUInfo>>{
      GPUInfo{"NVidia", "NVIDIA GeForce RTX 3080", 10737418240ull, CudaComputeCapability{8, 6}},
      GPUInfo{"NVidia", std::nullopt, 1024, std::nullopt}}));
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text,
            "[cpu]\n"
            "vendor = \"Intel\"\n"
            "brand = \"Intel(R) Xeon(R) CPU @ 2.20GHz\"\n"
            "physical_core_count = 8\n"
            "\n"
            "[[gpus]]\n"
            "vendor = \"NVidia\"\n"
            "brand = \"NVIDIA GeForce RTX 3080\"\n"
            "memory = 10737418240\n"
            "\n"
            "[gpus.cuda_compute_capability]\n"
            "major = 8\n"
            "minor = 6\n"
            "\n"
            "[[gpus]]\n"
            "vendor = \"NVidia\"\n"
            "memory = 1024\n"
            "\n"
            "[memory]\n"
            "total_memory = 34359738368\n"
            "total_swap = 2147483648\n");
  // Parsing the text back with toml++ shows that it is valid TOML, not only equal to the expected
  // string.
  auto doc = toml::parse(*text);
  EXPECT_EQ(doc["cpu"]["physical_core_count"].value<std::int64_t>(), 8);
  auto* gpus = doc["gpus"].as_array();
  ASSERT_NE(gpus, nullptr);
  ASSERT_EQ(gpus->size(), 2u);
  EXPECT_EQ(doc["gpus"][0]["cuda_compute_capability"]["minor"].value<std::int64_t>(), 6);
  // The second GPU had no brand or capability, so neither key exists.
  EXPECT_FALSE(doc["gpus"][1]["brand"]);
  EXPECT_FALSE(doc["gpus"][1]["cuda_compute_capability"]);
  EXPECT_EQ(doc["memory"]["total_swap"].value<std::int64_t>(), 2147483648);
}

TEST(SystemInfoToml, NoGpuListAndAnEmptyOne) {
  auto absent = system_info_to_toml(sample(std::nullopt));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->find("gpus"), std::string::npos);
  EXPECT_TRUE(absent->starts_with("[cpu]\n"));
  EXPECT_FALSE(toml::parse(*absent).contains("gpus"));

  // An empty list is written as the inline "gpus = []" before [cpu]. Under a table header, TOML
  // would read the bare key as belonging to that table.
  auto empty = system_info_to_toml(sample(std::vector<std::optional<GPUInfo>>{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->starts_with("gpus = []\n\n[cpu]\nvendor = \"Intel\"\n")) << *empty;
  auto doc = toml::parse(*empty);
  ASSERT_NE(doc["gpus"].as_array(), nullptr);
  EXPECT_TRUE(doc["gpus"].as_array()->empty());
}

// TOML arrays cannot hold a null, so a missing device in the list fails the whole conversion
// rather than being skipped.
TEST(SystemInfoToml, WhatTomlCannotHoldFailsTheWholeText) {
  auto hole = sample(std::vector<std::optional<GPUInfo>>{
      std::nullopt, GPUInfo{"NVidia", "second", 1, CudaComputeCapability{1, 0}}});
  EXPECT_FALSE(system_info_to_toml(hole));

  auto swap = sample(std::nullopt);
  // The unsigned maximum is beyond TOML's signed 64-bit integers, so it is refused.
  swap.memory.total_swap = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(system_info_to_toml(swap));
  // The signed 64-bit maximum is the largest value that is accepted, and it parses back unchanged.
  swap.memory.total_swap = std::numeric_limits<std::int64_t>::max();
  auto largest = system_info_to_toml(swap);
  ASSERT_TRUE(largest);
  EXPECT_EQ(toml::parse(*largest)["memory"]["total_swap"].value<std::int64_t>(),
            std::numeric_limits<std::int64_t>::max());
}

TEST(SystemInfoToml, AbsentCoreCountAndTextsThatNeedEscapes) {
  auto info = sample(std::nullopt);
  info.cpu.physical_core_count = std::nullopt;
  // Quotes, a backslash, a tab, a newline, two control bytes and a non-ASCII letter must all be
  // escaped so that the parsed value equals the original bytes.
  info.cpu.brand = "say \"hi\" \\ tab\there\nline \x01 \x7F é";
  auto text = system_info_to_toml(info);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("physical_core_count"), std::string::npos);
  auto doc = toml::parse(*text);
  EXPECT_EQ(doc["cpu"]["brand"].value<std::string>(), info.cpu.brand);
}

}  // namespace
}  // namespace provider::capabilities

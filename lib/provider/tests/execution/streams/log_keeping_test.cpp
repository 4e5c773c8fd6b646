// What a container's log keeps, as its settings say: which logs are read back and
// lossless, how the rotating ones are bounded, and when a reading of one from its start
// can have dropped nothing; the size options as each engine reads them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "execution/streams/log_keeping.h"

namespace provider::execution {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

TEST(LogSizeTest, AsEachEngineReadsIt) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> docker = {
      {"256k", 262'144},     {"20m", 20'971'520}, {"1g", 1'073'741'824}, {"1024", 1024},
      {"10MiB", 10'485'760}, {"2 kb", 2048},      {"1.5k", 1536},        {"0", std::nullopt},
      {"-1", std::nullopt},  {"", std::nullopt},  {"k", std::nullopt},   {"5x", std::nullopt},
  };
  for (const auto& [text, bytes] : docker) {
    SCOPED_TRACE(text);
    EXPECT_EQ(docker_log_size(text), bytes);
  }
  const std::vector<std::pair<std::string, std::optional<double>>> podman = {
      {"256kB", 256'000.0},   {"1.5MB", 1.5e6},   {"0B", 0.0},           {"12B", 12.0},
      {"256k", std::nullopt}, {"", std::nullopt}, {"-1B", std::nullopt},
  };
  for (const auto& [text, bytes] : podman) {
    SCOPED_TRACE(text);
    EXPECT_EQ(podman_log_size(text), bytes);
  }
}

// Each setting: whether the log is read back and lossless, and whether a reading from its
// start that took `written` bytes of the driver's files shows it whole.
TEST(LogKeepingTest, WhatEachSettingKeeps) {
  struct Case {
    engine::InspectedLogConfig config;
    bool readable;
    bool lossless;
    // Whole after a reading of 1 KiB of the files, and after one of 1 MiB.
    bool whole_small;
    bool whole_large;
    std::string setting;
  };
  const std::vector<Case> cases = {
      {{"json-file", {}, std::nullopt}, true, true, true, true, ""},
      {{"json-file", Options{{"max-size", "1m"}, {"max-file", "3"}}, std::nullopt},
       true,
       true,
       true,
       true,
       "log driver 'json-file', max-size 1m, max-file 3"},
      {{"json-file", Options{{"max-size", "512k"}, {"max-file", "3"}}, std::nullopt},
       true,
       true,
       true,
       false,
       "log driver 'json-file', max-size 512k, max-file 3"},
      // Without max-file one file is kept, and cut down to nothing when full.
      {{"json-file", Options{{"max-size", "1g"}}, std::nullopt},
       true,
       true,
       false,
       false,
       "log driver 'json-file', max-size 1g"},
      {{"json-file", Options{{"max-size", "1m"}, {"max-file", "1"}}, std::nullopt},
       true,
       true,
       false,
       false,
       "log driver 'json-file', max-size 1m, max-file 1"},
      {{"json-file", Options{{"max-file", "1"}}, std::nullopt}, true, true, true, true, ""},
      {{"json-file", Options{{"mode", "non-blocking"}}, std::nullopt},
       true,
       false,
       true,
       true,
       "log driver 'json-file', mode non-blocking"},
      // Entries with attributes of a size the agent cannot know.
      {{"json-file", Options{{"max-size", "1m"}, {"max-file", "3"}, {"labels", "a"}}, std::nullopt},
       true,
       true,
       false,
       false,
       "log driver 'json-file', max-size 1m, max-file 3"},
      {{"local", {}, std::nullopt},
       true,
       true,
       true,
       true,
       "log driver 'local', max-size 20m, max-file 5"},
      {{"local", Options{{"max-size", "600k"}, {"max-file", "2"}, {"compress", "false"}},
        std::nullopt},
       true,
       true,
       true,
       false,
       "log driver 'local', max-size 600k, max-file 2"},
      {{"local", Options{{"max-file", "1"}}, std::nullopt},
       true,
       true,
       false,
       false,
       "log driver 'local', max-file 1, max-size 20m"},
      {{"k8s-file", {}, std::nullopt}, true, true, true, true, ""},
      // Podman's own inspection: the driver and the bound.
      {{"k8s-file", {}, "0B"}, true, true, true, true, ""},
      {{"k8s-file", {}, "256kB"},
       true,
       true,
       false,
       false,
       "log driver 'k8s-file', max-size 256kB"},
      {{"json-file", {}, "unknown"},
       true,
       true,
       false,
       false,
       "log driver 'json-file', max-size unknown"},
      {{"journald", {}, std::nullopt}, true, false, true, true, "log driver 'journald'"},
      {{"none", {}, std::nullopt}, false, false, true, true, "log driver 'none'"},
      {{"syslog", {}, std::nullopt}, false, false, true, true, "log driver 'syslog'"},
      {{"", {}, std::nullopt}, false, false, true, true, "log driver 'unknown'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.type + " " + c.setting);
    const LogKeeping keeping = log_keeping(c.config);
    EXPECT_EQ(keeping.readable, c.readable);
    EXPECT_EQ(keeping.lossless, c.lossless);
    EXPECT_EQ(keeping.whole_with(1024), c.whole_small);
    EXPECT_EQ(keeping.whole_with(1 << 20), c.whole_large);
    EXPECT_EQ(keeping.mends_with(1024), c.readable && c.lossless && c.whole_small);
    EXPECT_EQ(keeping.setting, c.setting);
  }
}

// The driver's file takes at most so much for an entry: its bytes, JSON's escapes, a
// header and time.
TEST(LogKeepingTest, AnEntrysSizeInTheDriversFile) {
  const LogKeeping json = log_keeping({"json-file", {}, std::nullopt});
  const LogKeeping local = log_keeping({"local", {}, std::nullopt});
  EXPECT_EQ(json.written_size("abc\n"), 128u + 3 + 6);
  EXPECT_EQ(json.written_size("<\"\\>"), 128u + 4 * 6);
  EXPECT_EQ(local.written_size("abc\n"), 128u + 4);
}

}  // namespace
}  // namespace provider::execution

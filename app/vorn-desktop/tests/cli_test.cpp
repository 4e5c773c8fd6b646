/*
 * Tests the command-line parser through a helper that builds an argv and calls parse_command_line.
 * A table of counted -v and -q flags is checked through level_text. Switches are read back, and
 * refused inputs must give no cli, exit status 2 and some text on stderr.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The program name is put first as argv[0]. The char pointers stay valid because args owns the
// strings for the whole call.
vorn_desktop::ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vorn-desktop");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return vorn_desktop::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, CountedFlagsGiveTheLevelText) {
  struct Case {
    std::vector<std::string> args;
    const char* level;
  };
  // Per the table, each -v raises the level one step from error; four or more stay at trace, and
  // any count of -q gives off.
  const Case cases[] = {
      {{}, "error"},
      {{"-v"}, "warn"},
      {{"-v", "--verbose"}, "info"},
      {{"-vvv"}, "debug"},
      {{"-vvvv"}, "trace"},
      {{"-vvvvvvvvvv"}, "trace"},
      {{"-q"}, "off"},
      {{"--quiet", "-qq"}, "off"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.cli) << testing::PrintToString(c.args);
    EXPECT_EQ(vorn_desktop::level_text(parsed.cli->verbosity), c.level)
        << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, FlagsAreReadBackAndNothingElseIsTaken) {
  auto none = parse({});
  ASSERT_TRUE(none.cli);
  EXPECT_FALSE(none.cli->headless);
  EXPECT_FALSE(none.cli->auto_update);

  auto all = parse({"--headless", "--auto-update", "--use-latest"});
  ASSERT_TRUE(all.cli);
  EXPECT_TRUE(all.cli->headless);
  EXPECT_TRUE(all.cli->auto_update);
  EXPECT_TRUE(all.cli->use_latest);

  // Mixing -v with -q, giving a value to a switch, an unknown flag and a stray argument are all
  // refused.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--bogus"},
                                       {"-v", "-q"},
                                       {"-q", "-v"},
                                       {"-vq"},
                                       {"--headless=true"},
                                       {"--auto-update=false"},
                                       {"--verbose=2"},
                                       {"extra"}}) {
    // Stderr is captured so the test can check that the refusal printed a message.
    testing::internal::CaptureStderr();
    auto parsed = parse(bad);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(parsed.cli) << testing::PrintToString(bad);
    EXPECT_EQ(parsed.exit_status, 2) << testing::PrintToString(bad);
    EXPECT_FALSE(err.empty()) << testing::PrintToString(bad);
  }
}

}  // namespace

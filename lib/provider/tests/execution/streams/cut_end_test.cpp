// The end of a container's output as the real engine tells it, behind the tests' cutting
// proxy: a container that ends by itself a moment after its attach stream was cut (with
// and without a terminal), a log that rotates or drops its start, a log driver that keeps
// nothing with a cut before "#stdin" was written whole; and each without a cut. The
// oracle: the bytes the server holds beside what the container wrote (length and
// SHA-256), the one result, and the bytes the engine served, as the proxy counted them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "cut_fixture.h"
#include "engine/finished_at.h"
#include "test_support/engine_peer.h"

namespace provider::execution::testing {
namespace {

using test_support::CutAt;

class CutEndTest : public CutStreamsFixture {
 protected:
  // The figures of a case, for the record: what arrived, what the engine served, and how
  // long after the cut the container ended.
  void report(const std::string& name, const json::Value& result, std::uint64_t bucket,
              std::uint64_t written, const std::string& id) {
    std::string gap = "no cut";
    auto attaches = proxy_->relayed("POST", "/containers/*/attach");
    if (!attaches.empty() && attaches.front().cut_at) {
      auto state = inspect("/containers/" + id + "/json");
      const auto* finished =
          state.find("State") ? state.find("State")->find("FinishedAt") : nullptr;
      if (auto at = engine::parse_rfc3339(finished ? finished->as_string() : "")) {
        auto cut = engine::to_utc_instant(*attaches.front().cut_at);
        double seconds = static_cast<double>(at->seconds - cut.seconds) +
                         (static_cast<double>(at->nanos) - static_cast<double>(cut.nanos)) / 1e9;
        gap = fmt::format("ended {:.3f} s after the cut", seconds);
      }
    }
    const std::string text =
        ok(result) ? fmt::format("Ok exit_code {}", exit_code(result).value_or(-1)) : err(result);
    std::cout << "[ figures  ] " << name << ": " << text.substr(0, 160) << "; '#stdout' "
              << server.content(bucket, "#stdout").size() << " + '#stderr' "
              << server.content(bucket, "#stderr").size() << " of " << written
              << " bytes; the engine served " << proxy_->reply_bytes() << " bytes ("
              << proxy_->relayed("GET", "/containers/*/logs").size() << " log readings); " << gap
              << "\n";
  }
};

// A case's name as a test's: its letters and digits, "_" for the rest.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// A container that ends by itself `after` seconds after it wrote its output, its attach
// stream cut some 128 KiB before the end of that output (what the engine and the proxy
// hold on the way, and what the container writes after the cut, is lost from it): however
// soon after the cut it ends, every byte arrives once and in order, and the engine serves
// the output at most twice.
struct EndCase {
  const char* name;
  const char* after;
  bool tty;
  bool cut;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

// Where the cut comes: some 128 KiB before the end of the attach stream, which carries
// 2,695,000 bytes (frames) or 3,089,045 (a terminal).
constexpr std::uint64_t kNearTheEnd = 2560000;
constexpr std::uint64_t kNearTheTerminalsEnd = 2960003;

class CutBeforeTheEndTest : public CutEndTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CutBeforeTheEndTest, EveryByteArrivesOnce) {
  const EndCase& c = GetParam();
  auto d = desc({"sh", "-c", fmt::format("{}; sleep {}", kNumberedLines, c.after)});
  d.tty = c.tty;
  d.name = "vorn-ct-" + std::to_string(::getpid()) + "-end";
  std::string id = create(d);
  ASSERT_FALSE(id.empty());
  if (c.cut) {
    proxy_->cut_after("POST", "/containers/*/attach", c.tty ? kNearTheTerminalsEnd : kNearTheEnd,
                      c.tty ? CutAt::Byte : CutAt::FrameEnd, 1);
  }
  auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 910, through_proxy_);
  const std::string out = c.tty ? written_to_terminal() : written_stdout();
  const std::string err_out = c.tty ? "" : written_stderr();
  report(c.name, result, 910, out.size() + err_out.size(), id);
  EXPECT_EQ(proxy_->cuts(), c.cut ? 1u : 0u);
  expect_whole(result, 910, 0, out, err_out);
  // Once through the attach, at most once more from the log, whose entries (a line each)
  // the engine sends one to an HTTP chunk, behind a frame's 8-byte header where there is
  // no terminal: some 16 bytes a line beside the output's own.
  const auto lines =
      std::count(out.begin(), out.end(), '\n') + std::count(err_out.begin(), err_out.end(), '\n');
  EXPECT_LE(proxy_->reply_bytes(), 2 * (out.size() + err_out.size()) + 16 * lines + 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutBeforeTheEndTest,
    ::testing::Values(EndCase{"cut 0.2 s before the end", "0.2", false, true},
                      EndCase{"cut 1 s before the end", "1", false, true},
                      EndCase{"cut 4 s before the end", "4", false, true},
                      EndCase{"no cut", "0.2", false, false},
                      EndCase{"with a terminal, cut 0.2 s before the end", "0.2", true, true},
                      EndCase{"with a terminal, cut 1 s before the end", "1", true, true},
                      EndCase{"with a terminal, cut 4 s before the end", "4", true, true},
                      EndCase{"with a terminal, no cut", "0.2", true, false}),
    case_name<EndCase>);

// A log with a size bound, on the output of a short job (700,895 bytes, of distinct or of
// repeated lines): a cut cannot be mended from a log that may have dropped its start, and
// fails naming the stream, with a warning that names the log's setting; a normal end is
// Ok with every byte, whatever the setting.
struct LogCase {
  const char* name;
  const char* log_config;
  bool repeated;
  bool cut;
  // The log keeps the whole output, bound and all: the cut is mended.
  bool whole;
  bool on_podman;
  friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

class CutWithABoundedLogTest : public CutEndTest, public ::testing::WithParamInterface<LogCase> {};

constexpr std::uint64_t kBoundedOutput = 700895;

// One file of 256 KiB, cut down to nothing when full; five files of 256 KiB, not compressed.
constexpr const char* kOneFile =
    R"({"Type":"json-file","Config":{"max-size":"256k","max-file":"1"}})";
constexpr const char* kSmallFiles =
    R"({"Type":"local","Config":{"max-size":"256k","compress":"false"}})";

TEST_P(CutWithABoundedLogTest, IsMendedOnlyWhereTheLogIsWhole) {
  const LogCase& c = GetParam();
  if (test_support::engine_is_podman() && !c.on_podman) {
    GTEST_SKIP() << "Podman has no such log driver";
  }
  const std::string line = "heartbeat";
  const std::string script =
      c.repeated ? fmt::format("yes {} | head -c {}; sleep 0.5", line, kBoundedOutput)
                 : "seq 1 116000; sleep 0.5";
  std::string written;
  if (c.repeated) {
    while (written.size() < kBoundedOutput) written += line + "\n";
    written.resize(kBoundedOutput);
  } else {
    for (int n = 1; n <= 116000; ++n) written += std::to_string(n) + "\n";
  }
  ASSERT_EQ(written.size(), kBoundedOutput);
  std::string id = create_direct(std::string("bounded-") + (c.repeated ? "r" : "d"), script, false,
                                 std::string(c.log_config));
  ASSERT_FALSE(id.empty());
  if (c.cut) proxy_->cut_after("POST", "/containers/*/attach", 65536, CutAt::FrameEnd, 1);
  auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 920, through_proxy_);
  report(c.name, result, 920, written.size(), id);
  if (!c.cut || c.whole) {
    expect_whole(result, 920, 0, written, "");
    return;
  }
  const std::string stream = "Output stream of container '" + id + "'";
  EXPECT_THAT(err(result), ::testing::StartsWith("JobExecutionError: " + stream))
      << err_text(result);
  EXPECT_THAT(written, ::testing::StartsWith(server.content(920, "#stdout")));
  EXPECT_TRUE(server.has_eof(920, "#stdout") && server.has_eof(920, "#stderr"));
  EXPECT_TRUE(logged_anywhere("max-size")) << ::testing::PrintToString(log->messages());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutWithABoundedLogTest,
    ::testing::Values(
        LogCase{"json-file max-file 1, distinct lines, cut", kOneFile, false, true, false, true},
        LogCase{"json-file max-file 1, repeated lines, cut", kOneFile, true, true, false, true},
        LogCase{"json-file max-file 1, distinct lines, no cut", kOneFile, false, false, false,
                true},
        LogCase{"json-file max-file 1, repeated lines, no cut", kOneFile, true, false, false, true},
        LogCase{"local uncompressed, distinct lines, cut", kSmallFiles, false, true, false, false},
        LogCase{"local uncompressed, repeated lines, cut", kSmallFiles, true, true, false, false},
        LogCase{"local uncompressed, distinct lines, no cut", kSmallFiles, false, false, false,
                false},
        LogCase{"local uncompressed, repeated lines, no cut", kSmallFiles, true, false, false,
                false},
        LogCase{"local with its default bound, repeated lines, cut", R"({"Type":"local"})", true,
                true, true, false}),
    case_name<LogCase>);

// A log driver that keeps nothing, and a cut before "#stdin" was written whole: how much of
// its input the container took cannot be known, and nothing can tell what it wrote after
// the cut: the command fails naming "#stdin". Without the cut: Ok and every byte.
class WithoutALogTest : public CutEndTest {
 protected:
  std::string start_cat(const char* suffix) {
    return create_direct(suffix, "cat; echo done", false, std::string(R"({"Type":"none"})"), true);
  }
  const std::string input = cat_input();
};

TEST_F(WithoutALogTest, ACutBeforeTheInputWasWholeFailsNamingStdin) {
  std::string id = start_cat("none-cut");
  ASSERT_FALSE(id.empty());
  server.open_key(930, "#stdin");  // its end never comes
  server.put_piece(930, "#stdin", input);
  proxy_->cut_after("POST", "/containers/*/attach", 65536, CutAt::FrameEnd, 1);
  auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 930, through_proxy_);
  report("log driver none, cut before '#stdin' was whole", result, 930, input.size() + 5, id);
  EXPECT_THAT(err(result), ::testing::StartsWith("JobExecutionError: '#stdin'"))
      << err_text(result);
  // What arrived is a beginning of what the container wrote, each byte once.
  const std::string out = server.content(930, "#stdout");
  EXPECT_TRUE(echoes_a_beginning(out, input)) << out.size() << " bytes";
  EXPECT_TRUE(server.has_eof(930, "#stdout") && server.has_eof(930, "#stderr"));
}

TEST_F(WithoutALogTest, WithoutACutEveryByteArrives) {
  std::string id = start_cat("none-whole");
  ASSERT_FALSE(id.empty());
  server.put_file(930, "#stdin", input);
  auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 930, through_proxy_);
  report("log driver none, no cut", result, 930, input.size() + 5, id);
  expect_whole(result, 930, 0, input + "done\n", "");
}

}  // namespace
}  // namespace provider::execution::testing

// A container's or exec's output stream that ends before its end, against the real
// engine: a proxy of the tests' own between the agent and the engine closes the attach or
// exec connection after some bytes, at the end of a frame, inside one, or in a terminal's
// raw stream, while the container still runs. The oracle: the bytes the server holds for
// "#stdout" and "#stderr" beside what the container wrote (SHA-256), and the command's
// result. And a normal end, which reads the output once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "base/walled.h"
#include "cut_fixture.h"
#include "test_support/engine_peer.h"
#include "test_support/sha256.h"

namespace provider::execution::testing {
namespace {

using namespace std::chrono_literals;
using test_support::CutAt;
using test_support::sha256_hex;

// What the start cases' containers write (kNumberedLines), then they wait for the test's
// go-ahead, so that they still run when the cut has come.
const std::string kWriteThenWait =
    std::string(kNumberedLines) + "; while [ ! -e /tmp/go ]; do sleep 0.1; done";

class CutStreamsTest : public CutStreamsFixture {
 protected:
  // These containers run on after the cut until the test lets them end: the process is
  // looked at a second after the stream's end, not five.
  void SetUp() override {
    CutStreamsFixture::SetUp();
    through_proxy_.engine.streams.first_log_pause = 1s;
  }

  // Once the cut has come and the agent has asked the container's log (to look for more
  // after the stream's end, or to read the output again), `release` lets the container
  // end. (Counted from now: the proxy's counts are the whole test's.)
  std::thread release_after_cut(std::function<void()> release) {
    const std::size_t cuts = proxy_->cuts();
    const std::size_t logs = proxy_->relayed("GET", "/containers/*/logs").size();
    return std::thread([this, release = std::move(release), cuts, logs] {
      EXPECT_TRUE(proxy_->wait_for_cuts(cuts + 1, 120s));
      EXPECT_TRUE(proxy_->wait_for_relayed("GET", "/containers/*/logs", logs + 1, 120s));
      release();
    });
  }
};

// The attach stream of a start, cut while the container runs: read again from the
// engine, every byte arrives once and in order, and the result is the container's.
TEST_F(CutStreamsTest, AStartCutShortArrivesWhole) {
  struct Case {
    std::string name;
    std::uint64_t bytes;
    CutAt where;
    bool tty;
  };
  const Case cases[] = {
      {"at the end of a frame", 65536, CutAt::FrameEnd, false},
      {"inside a frame", 65536 + 3, CutAt::Byte, false},
      {"later, at the end of a frame", 1000000, CutAt::FrameEnd, false},
      {"with a terminal", 65536 + 3, CutAt::Byte, true},
  };
  std::uint64_t bucket = 900;
  std::size_t cuts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = desc({"sh", "-c", kWriteThenWait});
    d.tty = c.tty;
    std::string id = create(d);
    ASSERT_FALSE(id.empty());
    proxy_->clear_rules();
    proxy_->cut_after("POST", "/containers/*/attach", c.bytes, c.where, 1);
    log->clear();
    auto releaser = release_after_cut([&] { run_in(id, "touch /tmp/go"); });
    auto result =
        run(DockerCommand{DockerCommand::StartContainer{id, false}}, ++bucket, through_proxy_);
    releaser.join();
    EXPECT_EQ(proxy_->cuts(), ++cuts);
    if (c.tty) {
      expect_whole(result, bucket, 0, written_to_terminal(), "");
    } else {
      expect_whole(result, bucket, 0, written_stdout(), written_stderr());
    }
  }
}

// The input concerns a cut only until "#stdin" was written whole and closed: before, the
// container's consumption of it cannot be known; after, only the outputs matter.
TEST_F(CutStreamsTest, ACutBeforeTheInputWasWrittenWholeFailsNamingStdin) {
  // Written whole and closed before the cut: the outputs are read again.
  {
    SCOPED_TRACE("after");
    auto d = desc({"sh", "-c", "read l; echo got:$l; " + kWriteThenWait});
    d.attach_stdin = d.open_stdin = d.stdin_once = true;
    std::string id = create(d);
    server.put_file(951, "#stdin", "abc\n");
    proxy_->cut_after("POST", "/containers/*/attach", 65536, CutAt::FrameEnd, 1);
    log->clear();
    auto releaser = release_after_cut([&] { run_in(id, "touch /tmp/go"); });
    auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 951, through_proxy_);
    releaser.join();
    expect_whole(result, 951, 0, "got:abc\n" + written_stdout(), written_stderr());
  }
  // Still open when the cut comes.
  {
    SCOPED_TRACE("before");
    auto d = desc({"sh", "-c", "cat; echo done"});
    d.attach_stdin = d.open_stdin = d.stdin_once = true;
    std::string id = create(d);
    server.open_key(952, "#stdin");
    server.put_piece(952, "#stdin", cat_input());
    proxy_->cut_after("POST", "/containers/*/attach", 65536, CutAt::FrameEnd, 1);
    log->clear();
    // The engine closes the input of a container that closes it once when its attach has
    // gone, and `cat` ends with what it had; where the input stays open, it is killed.
    auto releaser = release_after_cut([&] {
      (void)engine("POST", "/containers/" + id + "/kill", {{"signal", "KILL"}});
    });
    auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 952, through_proxy_);
    releaser.join();
    EXPECT_THAT(err(result), ::testing::StartsWith("JobExecutionError: '#stdin'"))
        << err_text(result);
    // What the container wrote of its input arrived, each byte once, in order.
    const std::string out = server.content(952, "#stdout");
    EXPECT_TRUE(echoes_a_beginning(out, cat_input())) << out.size() << " bytes";
    EXPECT_GT(out.size(), 65536u);
  }
}

// A container whose log keeps nothing cannot be read again: the cut fails the command,
// naming the stream.
TEST_F(CutStreamsTest, ACutWithoutALogToReadAgainFailsNamingTheStream) {
  std::string id = create_direct("no-log", kWriteThenWait, false, R"({"Type":"none"})");
  ASSERT_FALSE(id.empty());
  proxy_->cut_after("POST", "/containers/*/attach", 65536, CutAt::FrameEnd, 1);
  // The cut's stream ends while the container runs: whose end it was, its stop tells.
  auto releaser = std::thread([&] {
    EXPECT_TRUE(proxy_->wait_for_cuts(1, 120s));
    run_in(id, "touch /tmp/go");
  });
  auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 960, through_proxy_);
  releaser.join();
  EXPECT_THAT(err(result),
              ::testing::StartsWith("JobExecutionError: Output stream of container '" + id + "'"))
      << err_text(result) << "; '#stdout' " << server.content(960, "#stdout").size() << " bytes";
  EXPECT_THAT(written_stdout(), ::testing::StartsWith(server.content(960, "#stdout")));
  EXPECT_TRUE(server.has_eof(960, "#stdout") && server.has_eof(960, "#stderr"));
}

// An exec's output cannot be read again: a cut while its process runs fails the command,
// naming the exec's stream, with a warning; the engine's own word that the exec ended (the
// Docker Engine gives one as soon as the stream's client has gone) does not make it a
// success while the process is still in the container's list.
TEST_F(CutStreamsTest, AnExecCutShortFailsNamingItsStream) {
  std::string host = create(desc({"sleep", "600"}));
  // Started by the engine itself: this is about the exec.
  ASSERT_TRUE(engine("POST", "/containers/" + host + "/start"));
  std::uint64_t bucket = 970;
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "with a terminal" : "without a terminal");
    ++bucket;
    std::string marker = fmt::format("/tmp/go-{}", bucket);
    std::string exec_id = create_exec(
        host, false, tty,
        {"sh", "-c", fmt::format("seq 1 400000; while [ ! -e {} ]; do sleep 0.1; done", marker)},
        bucket);
    ASSERT_FALSE(exec_id.empty());
    proxy_->clear_rules();
    proxy_->cut_after("POST", "/exec/*/start", 65536, tty ? CutAt::Byte : CutAt::FrameEnd, 1);
    log->clear();
    auto result =
        run(DockerCommand{DockerCommand::StartExec{exec_id, false, tty}}, bucket, through_proxy_);
    run_in(host, "touch " + marker);
    const std::string stream = "Output stream of exec '" + exec_id + "'";
    EXPECT_THAT(err(result), ::testing::StartsWith("JobExecutionError: " + stream))
        << err_text(result) << "; '#stdout' " << server.content(bucket, "#stdout").size()
        << " bytes";
    auto warnings = log->messages(base::log::Level::Warn);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& m) {
      return m.starts_with(stream);
    })) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }
}

// A forwarding that fails in itself (here: it throws at its third frame) fails the command
// naming its stream, for a container's output task and an exec's output side alike, with
// its one result.
TEST_F(CutStreamsTest, AForwardingThatFailsFailsTheCommand) {
  {
    SCOPED_TRACE("a container's output task");
    std::string id = create(desc({"sh", "-c", "seq 1 20000; echo err >&2"}));
    ASSERT_FALSE(id.empty());
    base::fault_point::Armed armed("output frame", 3);
    auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, 980);
    EXPECT_TRUE(armed.fired());
    EXPECT_THAT(err(result),
                ::testing::StartsWith("JobExecutionError: Output stream of container '" + id +
                                      "' failed: "))
        << err_text(result);
  }
  {
    SCOPED_TRACE("an exec's output side");
    std::string host = create(desc({"sleep", "600"}));
    ASSERT_TRUE(engine("POST", "/containers/" + host + "/start"));
    std::string exec_id = create_exec(host, false, false, {"seq", "1", "20000"}, 981);
    ASSERT_FALSE(exec_id.empty());
    base::fault_point::Armed armed("output frame", 3);
    auto result = run(DockerCommand{DockerCommand::StartExec{exec_id, false, false}}, 981);
    EXPECT_TRUE(armed.fired());
    EXPECT_THAT(err(result), ::testing::StartsWith("JobExecutionError: Output stream of exec '" +
                                                   exec_id + "' failed: "))
        << err_text(result);
  }
}

// A normal end is the end: the output is read once, through the one attach, whatever its
// size (VORN_TEST_STREAM_BYTES, default 64 MiB; bench/README.md gives the figures of 1 GiB); of
// the log only the last entries are looked at, which must end as the output did.
TEST_F(CutStreamsTest, ANormalEndReadsTheOutputOnce) {
  std::uint64_t size = 64ull << 20;
  if (const char* given = std::getenv("VORN_TEST_STREAM_BYTES")) size = std::stoull(given);
  // Kept as a digest only, so that a large job costs the test no memory.
  test_support::Sha256 got;
  std::uint64_t got_bytes = 0;
  test_support::FakeServer::Options options;
  options.keep_pieces = false;
  options.on_piece = [&](std::uint64_t, const std::string& key, std::string_view piece) {
    if (key != "#stdout") return;
    got.update(piece);
    got_bytes += piece.size();
  };
  test_support::FakeServer big(options);
  big.accept_node_reports();

  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_\n";
  std::string id = create(desc(
      {"sh", "-c", fmt::format("yes {} | head -c {}", line.substr(0, line.size() - 1), size)}));
  ASSERT_FALSE(id.empty());
  test_support::Sha256 wanted;
  for (std::uint64_t left = size; left > 0;) {
    auto n = std::min<std::uint64_t>(left, line.size());
    wanted.update(std::string_view(line).substr(0, n));
    left -= n;
  }

  auto t = task(DockerCommand{DockerCommand::StartContainer{id, false}});
  t.session =
      vornlib::ApiSession{vornlib::ApiClient(run_time.executor(), big.base_url()), "token-1"};
  const auto began = std::chrono::steady_clock::now();
  auto ran = run_task(std::move(t), through_proxy_);
  EXPECT_TRUE(ran);
  const auto took = std::chrono::steady_clock::now() - began;
  auto sent = big.requests("PUT", command_path("result"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, ::testing::HasSubstr(R"("exit_code":0)")) << sent[0].body;
  EXPECT_TRUE(log->messages(base::log::Level::Warn).empty())
      << ::testing::PrintToString(log->messages(base::log::Level::Warn));
  EXPECT_EQ(got_bytes, size);
  EXPECT_EQ(got.hex(), wanted.hex());

  auto attaches = proxy_->relayed("POST", "/containers/*/attach");
  ASSERT_EQ(attaches.size(), 1u);
  // The log is looked at only near its end (its last entries, or those after the
  // stream's end), never read whole.
  for (const auto& look : proxy_->relayed("GET", "/containers/*/logs")) {
    EXPECT_THAT(look.query, ::testing::ContainsRegex("(^|&)tail=[0-9]+(&|$)")) << look.query;
    EXPECT_LE(look.reply_bytes, 64u * 1024) << look.query;
  }
  // The frames' headers come on top of the output: 8 bytes for each of at least 512.
  EXPECT_GE(attaches[0].reply_bytes, size);
  EXPECT_LE(attaches[0].reply_bytes, size + size / 64 + 4096);
  std::uint64_t all = 0;
  for (const auto& route : {"/containers/*/json", "/containers/*/wait", "/containers/*/start",
                            "/containers/*/attach", "/containers/*/logs", "/containers/*"}) {
    for (const auto& method : {"GET", "POST", "DELETE"}) {
      for (const auto& r : proxy_->relayed(method, route)) all += r.reply_bytes;
    }
  }
  EXPECT_LE(all, size + size / 64 + 64 * 1024);
  std::cout << "[ figures  ] " << size << " bytes through one attach of " << attaches[0].reply_bytes
            << " bytes, " << all << " bytes from the engine in all, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace provider::execution::testing

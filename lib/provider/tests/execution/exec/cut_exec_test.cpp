// An exec's output stream that ends while its process still runs, against the real engine:
// a proxy of the tests' own closes the exec's connection at a frame's end (or, with a
// terminal, at a byte) while the process runs on, and the process then ends by itself a
// moment later. However soon that is, the stream was cut: the command fails naming it. A
// control of each shape without a cut is Ok with every byte. The oracle: the bytes the
// server holds for "#stdout" beside what the process wrote (length and SHA-256), and the
// one result. The execs run in an image without `ps`, and side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "streams/cut_fixture.h"
#include "test_support/engine_peer.h"
#include "test_support/engine_proxy.h"
#include "test_support/sha256.h"

namespace provider::execution::testing {
namespace {

using test_support::CutAt;
using test_support::sha256_hex;

struct ExecCase {
  std::string name;
  bool tty = false;
  // "#stdin" gives a line, and stays open: the input's side still waits when the stream
  // ends.
  bool input = false;
  // How long after the cut the process ends by itself, in seconds (after the test's
  // go-ahead, given once the proxy has cut its connection); none: no cut.
  std::optional<double> ends_after;
  // The server answers the pieces of "#stdout" after the first with 500s for a while, so
  // that the agent reads its stream's end well after the engine closed it.
  bool slow_server = false;

  std::string script() const {
    std::string s = input ? "read l; echo got:$l; seq 1 20000" : "seq 1 20000";
    // A control ends as soon as its output is written. The others wait for the cut: the
    // engine may deliver the output well after it was written, on a loaded machine.
    if (ends_after) {
      s += fmt::format("; while [ ! -e /tmp/go ]; do sleep 0.05; done; sleep {}", *ends_after);
    }
    return s;
  }
  // What the process writes, as its stream carries it: with a terminal, "\r\n" for each
  // line end, after the terminal's echo of the input.
  std::string written() const {
    const std::string_view end = tty ? "\r\n" : "\n";
    std::string out;
    if (input) out = tty ? "abc\r\ngot:abc\r\n" : "got:abc\n";
    // `seq 1 20000`: 108,894 bytes, written at once, well past the proxy's cut.
    return out + numbered_lines(1, 20000, end);
  }
};

// The fixture's proxy cuts the streams without a terminal at a frame's end; `at_bytes_`
// those with one, at a byte.
class CutExecTest : public CutStreamsFixture {
 protected:
  void SetUp() override {
    CutStreamsFixture::SetUp();
    no_ps_image_ = env("TEST_IMAGE_NO_PS");
    ASSERT_FALSE(no_ps_image_.empty()) << "TEST_IMAGE_NO_PS is not set: run under scripts/test.sh";
    at_bytes_.emplace(direct_.socket_path);
  }

  // `n` running containers of the image without `ps`, made and started by the engine
  // itself, side by side: one for each exec, so that no exec waits on the others' work
  // (Podman does an exec's under its container's lock).
  std::vector<std::string> hosts_without_ps(std::size_t n) {
    std::vector<std::string> hosts(n);
    std::vector<std::thread> makers;
    for (std::size_t i = 0; i < n; ++i) {
      makers.emplace_back([this, &hosts, i] {
        std::string body = R"({"Image":)";
        json::append_json_string(body, no_ps_image_);
        body += R"(,"Cmd":["sleep","600"],"HostConfig":{"NetworkMode":"none"}})";
        auto created = engine("POST", "/containers/create", {}, body);
        ASSERT_TRUE(created) << created.error().display();
        hosts[i] = json::parse(created->body).value().find("Id")->as_string();
        EXPECT_TRUE(engine("POST", "/containers/" + hosts[i] + "/start"));
      });
    }
    for (auto& maker : makers) maker.join();
    for (const auto& host : hosts) {
      if (!host.empty()) made_.push_back(host);
    }
    return hosts;
  }

  // Each case's StartExec, all of them side by side, each with its command id and bucket
  // (`first` on); the "result" object of each one result, in the cases' order.
  std::vector<json::Value> start_side_by_side(const std::vector<std::string>& hosts,
                                              const std::vector<ExecCase>& cases,
                                              std::uint64_t first, std::vector<std::string>& ids) {
    std::vector<base::JoinHandle<worker::CommandTaskResult>> running;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const std::uint64_t bucket = first + i;
      ids.push_back(create_exec(hosts[i], c.input, c.tty, {"sh", "-c", c.script()}, bucket));
      if (c.input) {
        server.open_key(bucket, "#stdin");
        server.put_piece(bucket, "#stdin", "abc\n");
      }
      if (c.slow_server) {
        server.faults("PUT", fmt::format("/buckets/{}/%23stdout", bucket)).pass(1).status(500, 15);
      }
    }
    server.clear_requests();
    log->clear();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto t = task(DockerCommand{DockerCommand::StartExec{ids[i], false, c.tty}});
      t.bucket_id = first + i;
      t.command_id = first + i;
      auto with = !c.ends_after ? settings() : through(c.tty ? *at_bytes_ : *proxy_);
      running.push_back(
          base::spawn(run_time.executor(), run_command_task_with(std::move(t), std::move(with))));
    }
    std::thread frame_ends = release_once_cut(*proxy_, false, hosts, cases, ids);
    std::thread bytes = release_once_cut(*at_bytes_, true, hosts, cases, ids);
    std::vector<json::Value> results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto joined = running[i].join_blocking();
      SCOPED_TRACE(cases[i].name);
      EXPECT_TRUE(joined && *joined);
      results.push_back(result_of(first + i));
    }
    frame_ends.join();
    bytes.join();
    return results;
  }

  // Lets each case cut by `proxy` (those with a terminal or without, `tty`) end once the
  // proxy has cut its exec's connection: a thread woken by each of the proxy's cuts.
  std::thread release_once_cut(const test_support::EngineProxy& proxy, bool tty,
                               const std::vector<std::string>& hosts,
                               const std::vector<ExecCase>& cases,
                               const std::vector<std::string>& ids) {
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].ends_after && cases[i].tty == tty) waiting.push_back(i);
    }
    return std::thread([this, &proxy, &hosts, &ids, waiting, before = proxy.cuts()]() mutable {
      for (std::size_t next = before + 1;; ++next) {
        const auto relayed = proxy.relayed("POST", "/exec/*/start");
        std::erase_if(waiting, [&](std::size_t i) {
          const std::string path = "/exec/" + ids[i] + "/start";
          const bool cut = std::any_of(relayed.begin(), relayed.end(),
                                       [&](const auto& r) { return r.path == path && r.cut; });
          if (cut) run_in(hosts[i], "touch /tmp/go");
          return cut;
        });
        if (waiting.empty()) return;
        if (!proxy.wait_for_cuts(next, std::chrono::seconds(120))) {
          ADD_FAILURE() << waiting.size() << " cases' connections were never cut";
          return;
        }
      }
    });
  }

  // The case's result, what "#stdout" holds and, through a proxy, what the engine served
  // of the exec's stream, as the figures give them.
  std::string figures(const ExecCase& c, const json::Value& result, std::uint64_t bucket,
                      const std::string& exec_id) {
    const std::string held = server.content(bucket, "#stdout");
    const std::string wanted = c.written();
    std::string outcome = ok(result) != nullptr
                              ? fmt::format("Ok exit_code {}", exit_code(result).value_or(-1))
                              : "Err \"" + err(result).substr(0, 90) + "…\"";
    std::string served;
    if (c.ends_after) {
      std::uint64_t bytes = 0;
      const auto& proxy = c.tty ? *at_bytes_ : *proxy_;
      for (const auto& r : proxy.relayed("POST", "/exec/*/start")) {
        if (r.path == "/exec/" + exec_id + "/start") bytes += r.reply_bytes;
      }
      served = fmt::format("; the engine served {} bytes", bytes);
    }
    return fmt::format("{}: {}; '#stdout' {} of {} bytes, {}{}", c.name, outcome, held.size(),
                       wanted.size(), sha256_hex(held) == sha256_hex(wanted) ? "same" : "other",
                       served);
  }

  std::string no_ps_image_;
  std::optional<test_support::EngineProxy> at_bytes_;
};

// Cut 0.2 s and 1 s before the process ends (it waits for the cut, then that long), with
// and without a terminal and input, and with a server so slow that the agent reads the
// stream's end long after the cut: each fails naming the exec's stream, and holds the
// beginning of the output; each control is Ok with every byte. (The Docker Engine hangs up
// the process of an exec with a terminal and input once its connection breaks, and gives
// 126: that fails too.)
TEST_F(CutExecTest, ACutBeforeTheProcessEndsFailsHoweverSoonItEnds) {
  proxy_->cut_after("POST", "/exec/*/start", 65536, CutAt::FrameEnd);
  at_bytes_->cut_after("POST", "/exec/*/start", 65536 + 3, CutAt::Byte);
  std::vector<ExecCase> cases;
  for (bool tty : {false, true}) {
    for (bool input : {false, true}) {
      std::string shape =
          fmt::format("{}, {}", tty ? "terminal" : "no terminal", input ? "input" : "no input");
      cases.push_back({shape + ", no cut", tty, input, std::nullopt});
      for (double after : {0.2, 1.0}) {
        cases.push_back(
            {fmt::format("{}, cut {} s before its end", shape, after), tty, input, after});
      }
    }
  }
  cases.push_back({"no terminal, cut 0.2 s before its end, slow server", false, false, 0.2, true});

  auto hosts = hosts_without_ps(cases.size());
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::vector<std::string> ids;
  const std::uint64_t first = 1100;
  auto results = start_side_by_side(hosts, cases, first, ids);
  // Told at WARN (a cut) or at ERROR (an end that cannot be told from one).
  auto told = log->messages(base::log::Level::Warn);
  for (auto& m : log->messages(base::log::Level::Error)) told.push_back(std::move(m));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::uint64_t bucket = first + i;
    std::cout << "[ figures  ] " << (test_support::engine_is_podman() ? "Podman" : "Docker") << ", "
              << figures(c, results[i], bucket, ids[i]) << "\n";
    const std::string held = server.content(bucket, "#stdout");
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
    EXPECT_EQ(server.content(bucket, "#stderr"), "");
    if (!c.ends_after) {
      EXPECT_EQ(exit_code(results[i]), 0) << err(results[i]);
      EXPECT_EQ(held.size(), c.written().size());
      EXPECT_EQ(sha256_hex(held), sha256_hex(c.written()));
      continue;
    }
    const std::string stream = "Output stream of exec '" + ids[i] + "'";
    EXPECT_THAT(err(results[i]), ::testing::StartsWith("JobExecutionError: " + stream))
        << "'#stdout' " << held.size() << " bytes";
    EXPECT_THAT(c.written(), ::testing::StartsWith(held));
    EXPECT_GE(held.size(), 65536u * 9 / 10);
    EXPECT_LT(held.size(), c.written().size());
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](const std::string& m) {
      return m.starts_with(stream);
    })) << ::testing::PrintToString(told);
  }
}

}  // namespace
}  // namespace provider::execution::testing

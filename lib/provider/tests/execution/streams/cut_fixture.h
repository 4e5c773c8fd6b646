// The real engine behind a proxy of the tests' own that cuts the attach or exec stream
// after some bytes (test_support/engine_proxy.h), for the tests of output that must
// arrive whole or fail naming its stream: the command run through the proxy, the engine
// asked directly, and the oracle of a result with every byte written.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "containers_engine_fixture.h"
#include "json/writer.h"
#include "test_support/engine_proxy.h"
#include "test_support/sha256.h"

namespace provider::execution::testing {

// A script of the cut tests' containers: `seq` in twenty runs of 20,000 lines on standard
// output (2,688,895 bytes), a line on standard error after each run.
inline constexpr const char* kNumberedLines =
    "i=0; while [ $i -lt 20 ]; do seq $((i*20000+1)) $((i*20000+20000)); echo err-$i >&2; "
    "i=$((i+1)); done";
// What `seq first last` writes, each line ended with `line_end`.
inline std::string numbered_lines(int first, int last, std::string_view line_end = "\n") {
  std::string out;
  for (int n = first; n <= last; ++n) out.append(std::to_string(n)).append(line_end);
  return out;
}
inline std::string written_stdout() { return numbered_lines(1, 400000); }
inline std::string written_stderr() {
  std::string out;
  for (int i = 0; i < 20; ++i) out += fmt::format("err-{}\n", i);
  return out;
}
// The input of a container running `cat; echo done`, cut before it was written whole.
inline std::string cat_input() { return written_stdout().substr(0, 300000); }
// Whether `out` is what such a container may have written of `input`, each byte once: a
// beginning of it, or, once `cat` ended with what it had, that and "done".
inline bool echoes_a_beginning(const std::string& out, const std::string& input) {
  return input.starts_with(out) ||
         (out.ends_with("done\n") && input.starts_with(out.substr(0, out.size() - 5)));
}
// Both, in the order written, as a terminal shows them ("\n" as "\r\n").
inline std::string written_to_terminal() {
  std::string out;
  for (int i = 0; i < 20; ++i) {
    out += numbered_lines(i * 20000 + 1, i * 20000 + 20000, "\r\n");
    out += fmt::format("err-{}\r\n", i);
  }
  return out;
}

class CutStreamsFixture : public ContainersEngineTest {
 protected:
  void SetUp() override {
    ContainersEngineTest::SetUp();
    direct_ = engine::Settings::from_environment().value();
    proxy_.emplace(direct_.socket_path);
    through_proxy_ = through(*proxy_);
  }

  // The settings of a command whose engine calls go through `proxy`.
  CommandTaskSettings through(const test_support::EngineProxy& proxy) {
    auto s = settings();
    s.engine.client = direct_;
    s.engine.client->socket_path = proxy.socket_path();
    return s;
  }

  // Runs `command` in the container as a detached exec of the engine's own.
  void run_in(const std::string& container, const std::string& command) {
    std::string body = R"({"Cmd":["sh","-c",)";
    json::append_json_string(body, command);
    auto created = engine("POST", "/containers/" + container + "/exec", {}, body + "]}");
    ASSERT_TRUE(created) << created.error().display();
    auto id = json::parse(created->body).value().find("Id")->as_string();
    auto started = engine("POST", "/exec/" + id + "/start", {}, R"({"Detach":true,"Tty":false})");
    ASSERT_TRUE(started) << started.error().display();
  }

  // A container made through the engine itself, as the agent's creation makes it (its
  // labels), running `script`, with the log configuration `log_config` (JSON, none: the
  // engine's default); attached to both outputs, and to its input (closed once) with
  // `stdin`. Its id.
  std::string create_direct(const std::string& suffix, const std::string& script, bool tty,
                            std::optional<std::string> log_config, bool stdin = false) {
    const std::string name = "vorn-ct-" + std::to_string(::getpid()) + "-" + suffix;
    std::string body = R"({"Image":")" + image_ + R"(","Cmd":["sh","-c",)";
    json::append_json_string(body, script);
    const char* input = stdin ? "true" : "false";
    body +=
        std::string(R"(],"AttachStdout":true,"AttachStderr":true,"AttachStdin":)") + input +
        R"(,"OpenStdin":)" + input + R"(,"StdinOnce":)" + input + R"(,"Tty":)" +
        (tty ? "true" : "false") +
        R"(,"Labels":{"vorncompute":"true","auto_remove":"false","vorncompute.attach_stdin":")" +
        input +
        R"(","vorncompute.attach_stdout":"true","vorncompute.attach_stderr":"true",)"
        R"("vorncompute.stdin_once":")" +
        input + R"("},"HostConfig":{"NetworkMode":"none")" +
        (log_config ? R"(,"LogConfig":)" + *log_config : std::string()) + "}}";
    auto created = engine("POST", "/containers/create", {{"name", name}}, body);
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return "";
    std::string id = json::parse(created->body).value().find("Id")->as_string();
    made_.push_back(id);
    return id;
  }

  // The oracle: the result is Ok with `code`, and each key holds exactly what was written.
  void expect_whole(const json::Value& result, std::uint64_t bucket, std::int64_t code,
                    const std::string& out, const std::string& err) {
    const std::string got_out = server.content(bucket, "#stdout");
    const std::string got_err = server.content(bucket, "#stderr");
    EXPECT_EQ(exit_code(result), code)
        << err_text(result) << "; '#stdout' " << got_out.size() << " of " << out.size()
        << " bytes, '#stderr' " << got_err.size() << " of " << err.size() << "; warnings "
        << ::testing::PrintToString(log->messages(base::log::Level::Warn));
    EXPECT_EQ(got_out.size(), out.size());
    EXPECT_EQ(test_support::sha256_hex(got_out), test_support::sha256_hex(out));
    EXPECT_EQ(got_err.size(), err.size());
    EXPECT_EQ(test_support::sha256_hex(got_err), test_support::sha256_hex(err));
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }
  std::string err_text(const json::Value& result) {
    return err(result) + (results().empty() ? "" : " (" + results().back().body + ")");
  }

  engine::Settings direct_;
  std::optional<test_support::EngineProxy> proxy_;
  CommandTaskSettings through_proxy_;
};

}  // namespace provider::execution::testing

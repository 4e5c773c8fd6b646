// What the fake-engine tests of output cut short share, the containers'
// (streams/cut_output_test.cpp) and the execs' (exec/fake_engine_exec_test.cpp): the
// command task against the fake engine with short waits, and what its one result says.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "fake_engine_fixture.h"
#include "json/value.h"

namespace provider::execution::testing {

class CutTaskFixture : public FakeEngineTaskFixture {
 protected:
  using FakeEngineTaskFixture::FakeEngineTaskFixture;

  // Short waits between the looks at a process and between the engine's calls.
  CommandTaskSettings settings() const {
    auto s = FakeEngineTaskFixture::settings();
    s.engine.streams.poll_pause = std::chrono::milliseconds(10);
    s.engine.streams.first_retry = std::chrono::milliseconds(10);
    return s;
  }
  // No request or log record of the runs before, for a next case of the test's.
  void clear_records() {
    fake.clear_requests();
    server.clear_requests();
    log->clear();
  }
  // Podman answers from here on: every reply's head names its API version, as its
  // service's do.
  void as_podman() { fake.add_head_line("Libpod-Api-Version", "4.3.1"); }
  // The result's exit code; none when it is no Ok of the engine's, or gives none.
  static std::optional<double> exit_code(const json::Value& r) {
    const auto* ok = r.find("Ok");
    const auto* docker = ok ? ok->find("Docker") : nullptr;
    const auto* code = docker ? docker->find("exit_code") : nullptr;
    if (code == nullptr) return std::nullopt;
    return code->number_as_double();
  }
  // The result's error, or what was sent where it is none.
  std::string err(const json::Value& r) const {
    const auto* e = r.find("Err");
    return e ? e->as_string() : "no Err: " + sent_result();
  }
};

}  // namespace provider::execution::testing

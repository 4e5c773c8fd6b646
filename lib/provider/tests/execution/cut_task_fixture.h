// What the fake-engine tests of output cut short share, the containers'
// (streams/cut_output_test.cpp) and the execs' (exec/fake_engine_exec_test.cpp): the
// command task against the fake engine with short waits, and what its one result says.
#pragma once

#include <chrono>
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
  // The result's error, or what was sent where it is none.
  std::string err(const json::Value& r) const {
    return r.find("Err") ? TaskFixture::err(r) : "no Err: " + sent_result();
  }
};

}  // namespace provider::execution::testing

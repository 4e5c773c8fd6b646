// A fake engine scripted as one that runs the GPU probe: every request of the probe
// answered, the probe's output given as log frames, the probes numbered probe1, probe2, ...
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "capabilities/gpu_probe.h"
#include "engine/client.h"
#include "json/reader.h"
#include "test_support/fake_engine.h"
#include "test_support/run.h"

namespace provider::capabilities::testing {

// The messages logged at `level` with `target`, in order.
inline std::vector<std::string> lines_of(base::log::CaptureSink& sink, base::log::Level level,
                                         std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : sink.entries()) {
    if (e.level == level && e.target == target) out.push_back(e.message);
  }
  return out;
}

// The real engine's containers of the probe image, running or not (other tests may make
// containers of their own meanwhile); none when the engine cannot list them.
inline std::optional<std::size_t> probe_container_count(boost::asio::io_context& io,
                                                        engine::Client& docker) {
  engine::Request list{engine::Method::Get, "/containers/json"};
  list.query = {{"all", "true"}};
  auto reply = test_support::run(io, docker.request(std::move(list)));
  if (!reply) return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed || !parsed->if_array()) return std::nullopt;
  std::size_t probes = 0;
  for (const auto& c : parsed->as_array()) {
    const auto* image = c.find("Image");
    if (image && image->if_string() && *image->if_string() == kProbeImage) {
      ++probes;
    }
  }
  return probes;
}

// The GPU test's own INFO lines.
inline std::vector<std::string> gpu_test_lines(base::log::CaptureSink& sink) {
  return lines_of(sink, base::log::Level::Info, "provider::engine::docker::capabilities");
}

using test_support::engine_frame;
using test_support::EngineReply;

inline void script_probe(test_support::FakeEngine& engine, std::vector<std::string> log_chunks) {
  engine.on("GET", "/info", EngineReply::json(200, R"({"ID":"fake","Containers":0})"));
  engine.on("POST", "/images/create",
            EngineReply::chunked_reply(200, {R"({"status":"Pulling from nvidia/cuda","id":"x"})"
                                             "\r\n",
                                             R"({"progress":"[==>   ] 1MB/5MB"})"
                                             "\r\n",
                                             R"({"id":"abc","progressDetail":{}})"
                                             "\r\n"}));
  auto created = std::make_shared<std::atomic<int>>(0);
  engine.on("POST", "/containers/create", [created](const test_support::EngineRequest&) {
    return EngineReply::json(
        201, R"({"Id":"probe)" + std::to_string(++*created) + R"(","Warnings":[]})");
  });
  engine.on("POST", "/containers/*/start", EngineReply::empty(204));
  engine.on("POST", "/containers/*/wait",
            EngineReply::json(200, R"({"StatusCode":0,"Error":null})"));
  engine.on("GET", "/containers/*/logs",
            EngineReply::chunked_reply(200, std::move(log_chunks),
                                       "application/vnd.docker.multiplexed-stream"));
  engine.on("DELETE", "/containers/*", EngineReply::empty(204));
}

// A probe that finds "GPU" in its first frame.
inline void script_gpu_probe(test_support::FakeEngine& engine) {
  script_probe(engine, {engine_frame(1, "GPU 0: NVIDIA A100 (UUID: GPU-1)\n")});
}

// A probe that runs but prints no GPU.
inline void script_no_gpu_probe(test_support::FakeEngine& engine) {
  script_probe(engine, {engine_frame(1, "No devices were found\n")});
}

}  // namespace provider::capabilities::testing

// Reading a queue reply of about 1 MiB (a CreateContainer with many environment pairs and
// ports) with the typed reader and as a generic value, against nlohmann-json's DOM parse
// of the same bytes; writing a result with a long container list.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "vornlib/messages/queue.h"

namespace {

using namespace vornlib;

// Builds a JSON queue reply of about 1 MiB and a result with 5000 containers, then times reading
// and writing them. The reply body is made once and shared by three benchmarks: the typed reader,
// the generic value parser and nlohmann-json's parse of the same bytes. The result is timed as it
// is written with `to_json`, and its written text is timed as nlohmann-json parses it. Every
// benchmark reports bytes processed, so all of them show as throughputs.
std::string make_queue_reply() {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.string("V023");
  w.key("context");
  w.begin_object();
  w.key("command_id");
  w.number(std::uint64_t{42});
  w.key("cluster_name");
  w.string("cluster-eu-1");
  w.key("node_name");
  w.string("node-7");
  w.key("bucket_id");
  w.number(std::uint64_t{9001});
  w.key("command");
  w.begin_object();
  w.key("Docker");
  w.begin_object();
  w.key("version");
  w.string("V027");
  w.key("type");
  w.string("CreateContainer");
  w.key("image");
  w.string("registry.example:5000/team/worker:2024.11");
  w.key("runtime");
  w.string("nvidia");
  w.key("user");
  w.string("1000:1000");
  w.key("ports");
  w.begin_array();
  // 2000 port entries, each an array of two objects: a host binding (port 20000+i) and a container
  // port (8000+i). Every third one (i = 0, 3, 6, …) is Udp and the rest are Tcp.
  for (std::uint64_t i = 0; i < 2000; ++i) {
    w.begin_array();
    w.begin_object();
    w.key("port");
    w.number(std::uint64_t{20000} + i);
    w.key("ip");
    w.string("0.0.0.0");
    w.end_object();
    w.begin_object();
    w.key("port");
    w.number(std::uint64_t{8000} + i);
    w.key("protocol");
    w.string(i % 3 == 0 ? "Udp" : "Tcp");
    w.end_object();
    w.end_array();
  }
  w.end_array();
  w.key("env");
  w.begin_array();
  // The condition reads the text written so far, so pairs are added until the body reaches
  // 1,024,000 bytes. The number of pairs therefore depends on how long the ports part already is.
  // Each value holds quotes the writer must escape and a non-ASCII character.
  for (int i = 0; w.text().size() < 1000 * 1024; ++i) {
    w.begin_array();
    w.string(fmt::format("JOB_SETTING_{:05}", i));
    w.string(fmt::format("value-{}-with some \"quoted\" text and a path /opt/job/{}/data é", i, i));
    w.end_array();
  }
  w.end_array();
  for (const char* flag :
       {"open_stdin", "stdin_once", "attach_stdin", "attach_stdout", "attach_stderr", "tty"}) {
    w.key(flag);
    w.boolean(true);
  }
  w.key("command");
  w.begin_array();
  for (const char* arg : {"/bin/sh", "-c", "exec /opt/job/run --verbose"}) w.string(arg);
  w.end_array();
  w.key("host_config");
  w.begin_object();
  w.key("network_mode");
  w.string("bridge");
  w.key("privileged");
  w.boolean(false);
  w.end_object();
  w.key("name");
  w.null();
  w.key("rm");
  w.boolean(true);
  // These four close, in order, the Docker object, the command, the context and the root object.
  w.end_object();
  w.end_object();
  w.end_object();
  w.end_object();
  // Taking from an rvalue writer hands over its text.
  return std::move(w).take();
}

messages::CommandResultProto make_result() {
  messages::DockerCommandResult::ListContainers list;
  // "{:064x}" pads the index to 64 hex digits, e.g. i = 255 gives 62 zeros followed by "ff".
  for (int i = 0; i < 5000; ++i) {
    list.containers.push_back(
        messages::ContainerSummary{fmt::format("{:064x}", i),
                                   "registry.example:5000/team/worker:2024.11",
                                   "/bin/sh -c \"exec /opt/job/run\"",
                                   1700000000 + i,
                                   fmt::format("Up {} minutes", i % 60),
                                   {fmt::format("/vorncompute-instance-{}", i)}});
  }
  return messages::CommandResultProto{messages::CommandOutcome::ok(
      messages::CommandResult{messages::DockerCommandResult{std::move(list)}})};
}

const std::string& queue_reply() {
  // The function-local static is built on the first call only, so building the body is never
  // inside a timed loop.
  static const std::string body = make_queue_reply();
  return body;
}

void BM_QueueReplyTypedRead(benchmark::State& state) {
  const std::string& body = queue_reply();
  for (auto _ : state) {
    auto r = messages::CommandWithContextOptProto::from_json(body);
    // A failed read marks the run as errored with the reader's message.
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Bytes processed is iterations times body size, which the library reports as bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_QueueReplyTypedRead);

void BM_QueueReplyValueParse(benchmark::State& state) {
  const std::string& body = queue_reply();
  for (auto _ : state) {
    auto v = json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_QueueReplyValueParse);

void BM_QueueReplyNlohmannParse(benchmark::State& state) {
  const std::string& body = queue_reply();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_QueueReplyNlohmannParse);

void BM_ResultWrite(benchmark::State& state) {
  const messages::CommandResultProto result = make_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = result.to_json();
    // Every iteration writes the same result, so the last size recorded stands for all of them.
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ResultWrite);

void BM_ResultNlohmannParse(benchmark::State& state) {
  // The text is built and serialized once before the loop, so only nlohmann-json's parse is timed.
  const std::string body = make_result().to_json();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ResultNlohmannParse);

}  // namespace

BENCHMARK_MAIN();

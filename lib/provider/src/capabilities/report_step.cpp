// The worker's UpdateCapabilities state: the report sent when it changed, then the
// clean-up of finished job containers.
#include "provider/capabilities/report.h"

#include "base/stop.h"
#include "capabilities/node_report.h"
#include "provider/worker/worker.h"

namespace provider::capabilities {

namespace asio = boost::asio;

asio::awaitable<worker::StepResult> update_capabilities_step(worker::NodeClient client,
                                                             worker::SharedWorker worker,
                                                             execution::ExecutionSettings settings,
                                                             CleanupFinishedContainers cleanup) {
  auto& clock = worker.clock();
  CPUInfo cpu;
  std::optional<std::vector<std::optional<GPUInfo>>> gpus;
  MemoryInfo memory;
  {
    // Only to copy the facts: the tray, the Ctrl-C handler and the shell must never wait
    // for the Docker check, the probe container or the server.
    auto held = co_await worker.lock();
    cpu = held->system_info.cpu;
    gpus = held->system_info.gpus;
    memory = held->system_info.memory;
  }

  auto updated =
      co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                update_capabilities(client, cpu, gpus, memory, settings));
  if (!updated) co_return worker::next_state_now(worker::Run{std::move(client)}, clock);
  if (!*updated) co_return updated->error();

  // After a successful update the stored report is this step's: Docker answered now.
  if (client.capabilities && client.capabilities->docker) {
    auto cleaned = co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                             cleanup(settings, clock));
    if (!cleaned) co_return worker::next_state_now(worker::Run{std::move(client)}, clock);
    if (!*cleaned) co_return cleaned->error();
  }
  co_return worker::next_state_now(worker::Run{std::move(client)}, clock);
}

}  // namespace provider::capabilities

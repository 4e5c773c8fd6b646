/*
 * Builds a ContainerContext for an existing container and defines how StreamTasks gives up its
 * tasks. container_context validates the reference, connects, and makes the working directory with
 * its hold. It then inspects the container and reads the attach, terminal, stdin-once and
 * auto_remove settings from its "Config", along with its id and name. StreamTasks aborts every
 * handle it holds when destroyed or overwritten.
 */
#include "engine/api.h"
#include "engine/encoding.h"
#include "json/reader.h"
#include "provider/execution/container.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

// A missing key or a non-boolean value counts as false; for example, "Tty": "true" given as a
// string is false.
bool flag(const json::Value& config, std::string_view key) {
  const auto* value = config.find(key);
  const bool* b = value ? value->if_bool() : nullptr;
  return b != nullptr && *b;
}

}  // namespace

StreamTasks& StreamTasks::operator=(StreamTasks&& other) noexcept {
  if (this != &other) {
    // Tasks already held are aborted before the new ones are taken, rather than left running
    // unowned.
    abort_all();
    handles_ = std::move(other.handles_);
    // The moved-from vector is cleared explicitly, so its later destruction aborts nothing.
    other.handles_.clear();
  }
  return *this;
}

StreamTasks::~StreamTasks() { abort_all(); }

void StreamTasks::abort_all() {
  for (auto& handle : handles_) handle.abort();
}

void read_container_config(const json::Value& config, ContainerContext& context) {
  context.attach_stdin = flag(config, "AttachStdin");
  context.attach_stdout = flag(config, "AttachStdout");
  context.attach_stderr = flag(config, "AttachStderr");
  context.tty = flag(config, "Tty");
  context.stdin_once = flag(config, "StdinOnce");
  // A missing label, or one whose value is not exactly the string "true", leaves auto_remove
  // false.
  context.auto_remove = false;
  if (const auto* labels = config.find("Labels")) {
    if (const auto* value = labels->find("auto_remove")) {
      const auto* text = value->if_string();
      context.auto_remove = text != nullptr && *text == "true";
    }
  }
}

asio::awaitable<base::Result<ContainerContext, ProviderError>> container_context(
    std::string container, const EngineSettings& settings) {
  if (auto checked = check_container_reference(container); !checked) co_return checked.error();
  // A reference the engine's paths cannot carry fails before anything is made for it.
  if (auto segment = engine::path_segment(container); !segment)
    co_return ProviderError(segment.error());
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  WorkDirHold hold;
  // The directory is made before the inspection, so if the inspection fails, the hold's release on
  // return removes the directory while it is still empty.
  auto work_dir = co_await create_container_work_dir(container, settings, &hold);
  if (!work_dir) co_return ProviderError(work_dir.error());

  auto reply = co_await engine::container_inspect(*docker, container);
  if (!reply) co_return ProviderError(reply.error());
  auto parsed = json::parse(reply->body);
  if (!parsed) {
    co_return ProviderError(engine::EngineError::decode(
        fmt::format("the container inspection is not JSON: {}", parsed.error().display())));
  }
  const json::Value* config = parsed->find("Config");
  if (config == nullptr || !config->is_object()) {
    co_return ProviderError::docker_api_unexpected_output("Failed to get container config");
  }
  ContainerContext context{std::move(*docker), std::move(container), std::move(*work_dir), {}};
  read_container_config(*config, context);
  context.work_dir_hold = std::move(hold);
  if (const auto* id = parsed->find("Id"); id != nullptr && id->if_string() != nullptr) {
    context.id = *id->if_string();
  }
  if (const auto* name = parsed->find("Name"); name != nullptr && name->if_string() != nullptr) {
    context.name = *name->if_string();
    // The engine lists names with a leading "/", so "/web" becomes "web".
    if (!context.name.empty() && context.name.front() == '/') context.name.erase(0, 1);
  }
  co_return context;
}

}  // namespace provider::execution

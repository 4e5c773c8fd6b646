/*
 * Builds the context for an existing container from the engine's raw JSON inspect reply.
 * read_config reads the Config's attach flags and StdinOnce, where a label saying exactly "true"
 * or "false" wins over the Config's own flag, plus Tty and the "auto_remove" label.
 * read_container_inspect adds the Id, the Name and whether the State's Status is "created".
 * take_facts copies those facts into a ContainerContext. container_context checks the reference,
 * connects, makes the working directory and only then inspects, so an inspection failure returns
 * after the directory has been made.
 */
#include <optional>
#include <string_view>

#include "engine/api.h"
#include "engine/encoding.h"
#include "execution/container.h"
#include "json/reader.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

// True only when the key is present and holds a JSON boolean true; a missing key or another kind,
// such as the string "true" or the number 1, reads false.
bool flag(const json::Value& config, std::string_view key) {
  const auto* value = config.find(key);
  const bool* b = value ? value->if_bool() : nullptr;
  return b != nullptr && *b;
}

// The label's "true" or "false"; none for anything else.
std::optional<bool> label_flag(const json::Value* labels, std::string_view key) {
  const auto* value = labels ? labels->find(key) : nullptr;
  const auto* text = value ? value->if_string() : nullptr;
  // Only these two exact strings count, so "TRUE", "1" or "yes" give none and the caller falls
  // back to the Config's flag.
  if (text == nullptr || (*text != "true" && *text != "false")) return std::nullopt;
  return *text == "true";
}

void read_config(const json::Value& config, InspectedContainer& facts) {
  const json::Value* labels = config.find("Labels");
  // A Labels that is absent or not an object counts as no labels, so every label lookup below
  // gives none.
  if (labels != nullptr && !labels->is_object()) labels = nullptr;
  auto setting = [&](std::string_view label, std::string_view key) {
    // Example: label "false" with AttachStdin true gives false; an absent label, or one reading
    // "yes", gives the Config's AttachStdin.
    return label_flag(labels, label).value_or(flag(config, key));
  };
  facts.attach_stdin = setting(kAttachStdinLabel, "AttachStdin");
  facts.attach_stdout = setting(kAttachStdoutLabel, "AttachStdout");
  facts.attach_stderr = setting(kAttachStderrLabel, "AttachStderr");
  facts.stdin_once = setting(kStdinOnceLabel, "StdinOnce");
  // Tty has no label that overrides it; it comes from the Config alone.
  facts.tty = flag(config, "Tty");
  facts.auto_remove = false;
  // auto_remove comes only from the label: it is true for the string "true" and false for any
  // other string, a non-string value or no label.
  if (labels != nullptr) {
    if (const auto* value = labels->find("auto_remove")) {
      const auto* text = value->if_string();
      facts.auto_remove = text != nullptr && *text == "true";
    }
  }
}

// Takes the facts by value so that id and name can be moved out rather than copied.
void take_facts(InspectedContainer facts, ContainerContext& context) {
  context.attach_stdin = facts.attach_stdin;
  context.attach_stdout = facts.attach_stdout;
  context.attach_stderr = facts.attach_stderr;
  context.tty = facts.tty;
  context.stdin_once = facts.stdin_once;
  context.auto_remove = facts.auto_remove;
  context.id = std::move(facts.id);
  context.name = std::move(facts.name);
  context.never_started = facts.never_started;
}

}  // namespace

// The context's own id and name go into the facts, so take_facts writes them back unchanged while
// the config-derived fields are replaced.
void read_container_config(const json::Value& config, ContainerContext& context) {
  InspectedContainer facts;
  read_config(config, facts);
  facts.id = context.id;
  facts.name = context.name;
  take_facts(std::move(facts), context);
}

base::Result<InspectedContainer, ProviderError> read_container_inspect(std::string_view body) {
  auto parsed = json::parse(body);
  // Text that does not parse as JSON becomes a Decode engine error carrying the parser's message.
  if (!parsed) {
    return ProviderError(engine::EngineError::decode(
        fmt::format("the container inspection is not JSON: {}", parsed.error().display())));
  }
  const json::Value* config = parsed->find("Config");
  // A Config that is missing or is not an object cannot give the flags, so it fails as unexpected
  // output.
  if (config == nullptr || !config->is_object()) {
    return ProviderError::docker_api_unexpected_output("Failed to get container config");
  }
  InspectedContainer facts;
  read_config(*config, facts);
  // An Id that is missing or not a string leaves facts.id as it was default-constructed.
  if (const auto* id = parsed->find("Id"); id != nullptr && id->if_string() != nullptr) {
    facts.id = *id->if_string();
  }
  if (const auto* name = parsed->find("Name"); name != nullptr && name->if_string() != nullptr) {
    facts.name = *name->if_string();
    // Example: "/web" becomes "web". Only one leading slash is removed, and an empty name is left
    // as it is.
    if (!facts.name.empty() && facts.name.front() == '/') facts.name.erase(0, 1);
  }
  // With no State, never_started keeps its default; "created" marks a container that has never
  // run, while "exited" or "running" give false.
  if (const auto* state = parsed->find("State")) {
    const auto* status = state->find("Status");
    facts.never_started =
        status != nullptr && status->if_string() != nullptr && *status->if_string() == "created";
  }
  return facts;
}

asio::awaitable<base::Result<ContainerContext, ProviderError>> container_context(
    std::string container, const EngineSettings& settings) {
  // The reference is checked before any client or directory is made, so a bad reference costs
  // nothing.
  if (auto checked = check_container_reference(container); !checked) co_return checked.error();
  // A reference the engine's paths cannot carry fails before anything is made for it.
  if (auto segment = engine::path_segment(container); !segment)
    co_return ProviderError(segment.error());
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  // create_container_work_dir fills the hold; it is moved into the context last, after take_facts,
  // which does not touch it.
  WorkDirHold hold;
  auto work_dir = co_await create_container_work_dir(container, settings, &hold);
  if (!work_dir) co_return ProviderError(work_dir.error());

  // The inspection comes after the directory is made, so a failure here returns with the directory
  // already in place.
  auto reply = co_await engine::container_inspect(*docker, container);
  if (!reply) co_return ProviderError(reply.error());
  auto facts = read_container_inspect(reply->body);
  if (!facts) co_return facts.error();
  ContainerContext context{std::move(*docker), std::move(container), std::move(*work_dir), {}};
  take_facts(std::move(*facts), context);
  context.work_dir_hold = std::move(hold);
  co_return context;
}

}  // namespace provider::execution

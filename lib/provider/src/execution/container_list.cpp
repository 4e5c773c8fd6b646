/*
 * Lists the engine's containers and removes one, reading the raw JSON replies. list_containers
 * connects a client of its own and calls list_reply with all as given and size=false. list_reply
 * fetches the list and hands the body to read_container_list, which accepts only a JSON array.
 * Each entry becomes a ContainerSummary through to_container_summary, in the engine's order.
 * remove_container deletes the context's container through the context's client.
 */
#include <fmt/format.h>

#include "engine/api.h"
#include "execution/container.h"
#include "json/reader.h"

namespace provider::execution {

namespace asio = boost::asio;
using json::Value;
using vornlib::messages::ContainerSummary;

namespace {

// A missing key or a non-string value gives an empty string, so a summary never fails on a
// malformed entry.
std::string text_of(const Value& entry, std::string_view key) {
  const Value* value = entry.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

ContainerSummary to_container_summary(const Value& entry) {
  ContainerSummary summary;
  summary.container_id = text_of(entry, "Id");
  summary.image = text_of(entry, "Image");
  summary.command = text_of(entry, "Command");
  summary.status = text_of(entry, "Status");
  // A signed Created is taken as is; an unsigned one only if it fits in int64. A larger value,
  // another kind or a missing key leaves summary.created at its default.
  if (const Value* created = entry.find("Created")) {
    if (created->kind() == Value::Kind::Signed) {
      summary.created = created->as_signed();
    } else if (created->kind() == Value::Kind::Unsigned &&
               created->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
      summary.created = static_cast<std::int64_t>(created->as_unsigned());
    }
  }
  if (const Value* names = entry.find("Names")) {
    if (const auto* list = names->if_array()) {
      for (const Value& name : *list) {
        // Names that are not strings are skipped, so the summary may hold fewer names than the
        // entry's array.
        if (const auto* text = name.if_string()) summary.names.push_back(*text);
      }
    }
  }
  return summary;
}

asio::awaitable<base::Result<std::vector<ContainerSummary>, ProviderError>> list_containers(
    bool all, const EngineSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  engine::Query query = {{"all", all ? "true" : "false"}, {"size", "false"}};
  auto parsed = co_await list_reply(*docker, std::move(query));
  if (!parsed) co_return parsed.error();
  std::vector<ContainerSummary> summaries;
  // as_array is reached only after read_container_list has rejected every non-array reply.
  summaries.reserve(parsed->as_array().size());
  for (const Value& entry : parsed->as_array()) summaries.push_back(to_container_summary(entry));
  co_return summaries;
}

asio::awaitable<base::Result<Value, ProviderError>> list_reply(engine::Client& docker,
                                                               engine::Query query) {
  auto reply = co_await engine::container_list(docker, std::move(query));
  if (!reply) co_return ProviderError(reply.error());
  co_return read_container_list(reply->body);
}

base::Result<Value, ProviderError> read_container_list(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_array()) {
    // When the body parses but is not an array, the message gives the parsed value's description;
    // when it does not parse, it gives the parser's error.
    return ProviderError(engine::EngineError::decode(
        fmt::format("the container list is not a JSON array: {}",
                    parsed ? parsed->description() : parsed.error().display())));
  }
  return std::move(*parsed);
}

asio::awaitable<base::Result<void, ProviderError>> remove_container(ContainerContext& context,
                                                                    bool force) {
  // v=true also removes the container's anonymous volumes. force=true lets the engine kill a
  // running container before removing it, and link=false removes the container rather than a link.
  engine::Query query = {{"v", "true"}, {"force", force ? "true" : "false"}, {"link", "false"}};
  auto reply =
      co_await engine::container_delete(context.docker, context.container, std::move(query));
  if (!reply) co_return ProviderError(reply.error());
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::execution

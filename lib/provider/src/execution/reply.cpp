/*
 * Turns engine reply bodies into values. Each function parses the JSON and checks the one field it
 * needs. When that field is absent or of the wrong kind, it returns a Decode EngineError or a
 * FinishMissing tag, never a default value.
 */
#include "execution/reply.h"

#include <fmt/format.h>

#include "json/reader.h"

namespace provider::execution {

using json::Value;

base::Result<std::string, engine::EngineError> id_of_reply(std::string_view body,
                                                           std::string_view what) {
  auto parsed = json::parse(body);
  // A body that is not JSON, has no "Id", or whose "Id" is not a string all end in the same Decode
  // error naming `what`.
  const json::Value* id = parsed ? parsed->find("Id") : nullptr;
  const std::string* text = id ? id->if_string() : nullptr;
  if (text == nullptr)
    return engine::EngineError::decode(fmt::format("the {} has no \"Id\"", what));
  return *text;
}

base::Result<WaitReply, engine::EngineError> read_wait_reply(std::string_view record) {
  auto value = json::parse(record);
  if (!value) {
    return engine::EngineError::decode(
        fmt::format("a container wait reply is not JSON: {}", value.error().display()));
  }
  WaitReply reply;
  // Without its code the reply says nothing of how the container ended: reading it as 0
  // would report a success the engine never did.
  const auto* code = value->find("StatusCode");
  // int64_of takes only integer kinds that fit int64. A string "1", a non-integer number, or an
  // unsigned value above the int64 maximum are all decode errors here.
  auto n = code ? int64_of(*code) : std::nullopt;
  if (!n) {
    return engine::EngineError::decode(
        fmt::format("a container wait reply has no integer \"StatusCode\": {}", record));
  }
  reply.status_code = *n;
  // An "Error" that is null or not an object leaves has_error false. An object whose "Message" is
  // absent or not a string sets has_error but leaves message empty.
  if (const auto* error = value->find("Error"); error && error->is_object()) {
    reply.has_error = true;
    if (const auto* message = error->find("Message")) {
      if (const auto* text = message->if_string()) reply.message = *text;
    }
  }
  return reply;
}

std::variant<std::string, FinishMissing> finished_at_text(const json::Value& inspected) {
  const Value* state = inspected.find("State");
  // A "State" that is absent and one that is not an object both give FinishMissing::State.
  if (state == nullptr || !state->is_object()) return FinishMissing::State;
  const Value* finished_value = state->find("FinishedAt");
  const std::string* finished_text = finished_value ? finished_value->if_string() : nullptr;
  if (finished_text == nullptr) return FinishMissing::FinishedAt;
  return *finished_text;
}

}  // namespace provider::execution

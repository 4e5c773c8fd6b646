// Each typed reader of a server reply on any text, the reply chosen by the first byte:
// the node registration, the client requirements, the command queue's entry, the file
// list and a bare command. A reply read prints in both debug forms; an error has a
// display text; the command id found in a queue reply is the one it holds when it reads. (The
// server writes these replies; the agent has no writer of them.)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/debug.h"
#include "common/check.h"
#include "vornlib/json/reader.h"
#include "vornlib/messages.h"

namespace {

namespace messages = vornlib::messages;

template <class T>
void check_result(const vornlib::json::Result<T>& r) {
  if (!r) {
    fuzz::check(!r.error().display().empty(), "an error without a text");
    return;
  }
  fuzz::check(!base::debug_text(*r).empty(), "an empty debug text");
  fuzz::check(!base::debug_text(*r, true).empty(), "an empty multi-line debug text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      check_result(messages::RegisterNodeResponseProto::from_json(body));
      break;
    case 1:
      check_result(messages::ClientRequirements::from_json(body));
      break;
    case 2: {
      auto read = messages::CommandWithContextOptProto::from_json(body);
      check_result(read);
      // The id looked for in a reply that does not read is the one a reply that reads holds.
      auto id = messages::CommandWithContextOptProto::command_id_of(body);
      if (read) {
        const auto& context = read->content.context;
        fuzz::check(id == (context ? std::optional(context->command_id) : std::nullopt),
                    "the command id of a reply that reads was found otherwise");
      }
      break;
    }
    case 3:
      check_result(messages::ListFiles::from_json(body));
      break;
    case 4: {
      auto value = vornlib::json::parse(body);
      if (value) check_result(messages::Command::from_value(*value));
      break;
    }
  }
  return 0;
}

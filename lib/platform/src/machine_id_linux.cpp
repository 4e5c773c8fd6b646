#include "platform/machine_id.h"

#include "platform/read_file.h"

namespace platform {
namespace {

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<MachineIdText> read_machine_id(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    // The file holds 33 bytes; a bound keeps a mistaken path (a device, say) harmless.
    const std::optional<std::string> content = read_file_start(file, 256);
    if (!content) continue;
    std::string text = trimmed(*content);
    if (!text.empty()) return MachineIdText{std::move(text), file};
  }
  return std::nullopt;
}

}  // namespace platform

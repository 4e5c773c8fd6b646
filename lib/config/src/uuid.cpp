/*
 * Gives the node a machine UUID, read once from the machine id files and falling back to the nil
 * UUID with a warning, plus a random per-process instance UUID and its base64url text form.
 */
#include "config/uuid.h"

#include "base/base64.h"
#include "base/log.h"
#include "platform/machine_id.h"

namespace config::uuid {
namespace {

constexpr std::string_view kUuidLog = "config::uuid";

std::string file_list(std::span<const std::filesystem::path> files) {
  std::string text;
  for (const auto& file : files) {
    // Files are joined as "a or b or c" for the warning.
    if (!text.empty()) text += " or ";
    text += file.string();
  }
  return text;
}

}  // namespace

base::Uuid read_machine_uuid(std::span<const std::filesystem::path> files) {
  auto id = platform::read_machine_id(files);
  if (!id) {
    VORN_WARN(kUuidLog,
              "No machine id could be read from {}; using the nil UUID (set VORN_MACHINE_ID "
              "to give the node an identity)",
              file_list(files));
    return base::Uuid::nil();
  }
  auto parsed = base::Uuid::parse(id->text);
  if (!parsed) {
    VORN_WARN(kUuidLog,
              "The machine id in {} is not a UUID ({}); using the nil UUID (set "
              "VORN_MACHINE_ID to give the node an identity)",
              id->file.string(), parsed.error().display());
    return base::Uuid::nil();
  }
  return *parsed;
}

const base::Uuid& machine_uuid() {
  // Read on the first call and kept; the static's initialisation runs once even with concurrent
  // callers.
  static const base::Uuid uuid = read_machine_uuid(platform::kMachineIdFiles);
  return uuid;
}

const base::Uuid& instance_uuid() {
  // A fresh random UUID for each run of the process.
  static const base::Uuid uuid = base::Uuid::new_v4();
  return uuid;
}

std::string encode_instance_id(const base::Uuid& uuid) {
  // The UUID's 16 bytes take 22 characters, unpadded.
  return base::base64url_unpadded(std::span<const std::uint8_t>(uuid.bytes()));
}

const std::string& instance_id() {
  static const std::string id = encode_instance_id(instance_uuid());
  return id;
}

}  // namespace config::uuid

// The machine's identity as the system keeps it: the text of the D-Bus machine id file.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace platform {

// Where systemd and D-Bus keep the machine id, in the order they are consulted.
inline const std::array<std::filesystem::path, 2> kMachineIdFiles = {"/etc/machine-id",
                                                                     "/var/lib/dbus/machine-id"};

struct MachineIdText {
  std::string text;            // the file's content without surrounding whitespace
  std::filesystem::path file;  // the file it came from
};

// The first of `files` that can be read and holds more than whitespace. The text is not
// checked: the caller parses it.
std::optional<MachineIdText> read_machine_id(
    std::span<const std::filesystem::path> files = kMachineIdFiles);

}  // namespace platform

// Readers of the records inside a Docker command, from held-back content.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "json/content.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/container.h"

namespace vornlib::messages::detail {

// The names of the Docker command's cases, in declaration order; the results' cases
// bear the same names.
extern const std::array<std::string_view, std::variant_size_v<DockerCommand::Cases>>
    kDockerCaseNames;

extern const json::RecordSpec kContainerDescSpec;
json::Status read_container_desc_field(ContainerDesc& d, std::size_t field, json::Value& v);

extern const json::RecordSpec kExecDescSpec;
json::Status read_exec_desc_field(ExecDesc& d, std::size_t field, json::Value& v);

json::Status read_registry_auth(json::Value& v, RegistryAuth& out);

}  // namespace vornlib::messages::detail

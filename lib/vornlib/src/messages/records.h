// Readers of the records inside a Docker command, from held-back content.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/content.h"
#include "vornlib/messages/container.h"

namespace vornlib::messages::detail {

// The names of the Docker command's cases, in declaration order; the results' cases
// bear the same names.
extern const std::string_view kDockerCaseNames[11];

extern const json::RecordSpec kContainerDescSpec;
json::Status read_container_desc_field(ContainerDesc& d, std::size_t field, json::Value& v);

extern const json::RecordSpec kExecDescSpec;
json::Status read_exec_desc_field(ExecDesc& d, std::size_t field, json::Value& v);

json::Status read_registry_auth(json::Value& v, RegistryAuth& out);

}  // namespace vornlib::messages::detail

// The records of container.cpp as the command's reader reaches them: their tables stay in
// the one file that describes them.
#pragma once

#include "json/value.h"
#include "record.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/container.h"

namespace vornlib::messages {

// {"Password":{...}} or {"Token":{...}}, object or array form inside. Found by
// argument-dependent lookup from the generic readers.
json::Status read_value(json::Value& v, RegistryAuth& out);

}  // namespace vornlib::messages

namespace vornlib::messages::detail {

// A description read from the command's own entries or elements.
json::Status read_description(const Members& m, ContainerDesc& out);
json::Status read_description(const Members& m, ExecDesc& out);

}  // namespace vornlib::messages::detail

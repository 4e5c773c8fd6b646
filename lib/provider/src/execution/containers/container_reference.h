// The container references a job may give: they must match the engine's name/ID grammar
// (`/?[A-Za-z0-9][A-Za-z0-9_.-]*`) before they are used for anything, as they become part
// of a host path that is wiped and made again, and of every engine path.
#pragma once

#include <string_view>

#include "base/result.h"
#include "provider/error.h"

namespace provider::execution {

// Whether `reference` is a container name or ID as the engine accepts them; a leading
// "/" (as the engine lists names) is allowed.
bool is_valid_container_reference(std::string_view reference);

// InvalidArgument "Invalid container reference {:?}" unless the reference is valid.
base::Result<void, ProviderError> check_container_reference(std::string_view reference);

}  // namespace provider::execution

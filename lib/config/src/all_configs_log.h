// The log target of the configuration store, whose files all log under it.
#pragma once

#include <string_view>

namespace config::all_configs {

inline constexpr std::string_view kAllConfigsLog = "config::config::all_configs";

}  // namespace config::all_configs

// The tray's log target: the agent's own.
#pragma once

#include <string_view>

namespace vorn_desktop::ui {

inline constexpr std::string_view kLogTarget = "vorn_desktop";

}  // namespace vorn_desktop::ui

// The provider's log targets, each text written once: the texts the log's readers filter
// on, which several files of a part share and which need not name a namespace.
#pragma once

#include <string_view>

namespace provider {

inline constexpr std::string_view kSystemLog = "provider::engine::system";
inline constexpr std::string_view kContainerLog = "provider::engine::docker::container";
inline constexpr std::string_view kExecLog = "provider::engine::docker::exec";
inline constexpr std::string_view kOutputLog = "provider::engine::docker::utils";
inline constexpr std::string_view kCapabilitiesLog = "provider::engine::docker::capabilities";
inline constexpr std::string_view kStreamLog = "provider::util::stream";
inline constexpr std::string_view kClientLog = "provider::worker::client";
inline constexpr std::string_view kDispatcherLog = "provider::worker::dispatcher";
inline constexpr std::string_view kStateLog = "provider::worker::state";
inline constexpr std::string_view kWorkerLog = "provider::worker";

}  // namespace provider

// The environment of an agent run as a test's child process, and what the tests that run
// it share.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "test_support/built_file.h"
#include "test_support/process.h"

namespace vorn_desktop::testing_env {

// The agent these tests start, and the node id their fake server hands it.
inline const std::filesystem::path kExe = test_support::built_file(VORN_DESKTOP_EXE);
inline constexpr const char* kNodeId = "7d0b1c2e-4a5f-4e8b-9c3d-2f1a0b9c8d7e";

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using Changes = std::map<std::string, std::optional<std::string>>;

// This process's environment with the agent's home, configuration and data under `root`,
// the fake server's address, fixed credentials and machine id, an engine socket that does
// not exist, no GPU test, no colours, and none of the caller's log settings. `changes` set
// (a value) or remove (none) further variables.
inline std::map<std::string, std::string> agent_environment(const std::filesystem::path& root,
                                                            const std::string& server_url,
                                                            const Changes& changes = {}) {
  Changes overrides = {
      {"HOME", root.string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"VORN_COMPUTE_SERVER_ADDRESS", server_url},
      {"VORN_USER_EMAIL", "user@example.com"},
      {"VORN_USER_PASSWORD", "secret"},
      {"VORN_MACHINE_ID", "5b0e6c9a-1d2f-4e3a-8b7c-6d5e4f3a2b1c"},
      {"VORN_COMPUTE_USE_GPU", "false"},
      {"DOCKER_HOST", "unix://" + (root / "no-engine.sock").string()},
      {"NO_COLOR", "1"},
      {"VORN_LOG_DIR", std::nullopt},
      {"VORN_LOG", std::nullopt},
  };
  for (const auto& [name, value] : changes) overrides[name] = value;
  auto env = test_support::current_environment();
  for (const auto& [name, value] : overrides) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

}  // namespace vorn_desktop::testing_env

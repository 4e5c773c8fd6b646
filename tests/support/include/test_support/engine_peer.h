// Which real engine a test program runs against. The programs of the `engine` and `e2e`
// labels run against the Docker Engine whose variables (DOCKER_HOST, TEST_IMAGE, the
// registries) scripts/peers.sh exports; the same programs under the `podman` label get
// the argument "--engine=podman" and take Podman's variables from the engine.env file
// that VORN_PODMAN_ENV names (test_support_engine_main does so before any test runs).
//
//   if (test_support::engine_is_podman()) GTEST_SKIP() << "Podman drops device requests";
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace test_support {

inline bool engine_is_podman() {
  const char* which = std::getenv("VORN_TEST_ENGINE");
  return which != nullptr && std::string_view(which) == "podman";
}

// The engine's text, in its 404 reply, for a container `name` that does not exist.
inline std::string no_such_container(const std::string& name) {
  if (engine_is_podman())
    return "no container with name or ID \"" + name + "\" found: no such container";
  return "No such container: " + name;
}

// The status code with which the engine refuses to remove a running container without
// force: 409 (the Docker Engine), 500 (Podman).
inline unsigned removal_of_a_running_container_status() { return engine_is_podman() ? 500 : 409; }

}  // namespace test_support

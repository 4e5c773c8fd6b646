// The main of the test programs that run against a real engine: with "--engine=podman"
// the variables of Podman's engine.env (VORN_PODMAN_ENV) replace the Docker Engine's,
// while the program has one thread and nothing has read them yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// KEY=VALUE lines, as the engine scripts write them; false when the file cannot be read.
bool apply_env_file(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--engine=podman") continue;
    const char* file = std::getenv("VORN_PODMAN_ENV");
    if (file == nullptr || !apply_env_file(file)) {
      std::fprintf(stderr,
                   "--engine=podman: VORN_PODMAN_ENV names no engine.env (%s); "
                   "run under scripts/test.sh or source scripts/peers.sh\n",
                   file ? file : "unset");
      return 1;
    }
    ::setenv("VORN_TEST_ENGINE", "podman", 1);
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

// The configuration store in a process of its own, for the crash tests: it starts the
// store on DIR, says "ready" on its standard output, then saves the schedule SAVES times
// (0: until it is killed), each time the other of the two schedules of crash_values.h
// than the one in force. Exit status 0 when every save succeeded; 1, with the error on
// standard error, at the first that failed.
//
//   config_saver DIR SAVES
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/all_configs.h"
#include "crash_values.h"
#include "platform/memory_secret_store.h"

int main(int argc, char** argv) {
  namespace all_configs = config::all_configs;
  if (argc != 3) {
    std::fprintf(stderr, "usage: config_saver DIR SAVES\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const long saves = std::atol(argv[2]);
  platform::MemorySecretStore secrets;
  all_configs::Context context;
  context.config_dir = [dir]() -> base::Result<std::filesystem::path, config::DirectoryError> {
    return dir;
  };
  context.secrets = &secrets;

  all_configs::ConfigStore store(context);
  auto current = store.lock_blocking()->schedule.value;
  std::puts("ready");
  std::fflush(stdout);

  const auto small = config_crash::small_schedule();
  const auto large = config_crash::large_schedule();
  for (long i = 0; saves == 0 || i < saves; ++i) {
    current = current == small ? large : small;
    auto saved = all_configs::save_config("schedule", current, store.context());
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().display().c_str());
      return 1;
    }
  }
  return 0;
}

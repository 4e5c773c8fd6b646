// The executable replacement in a process of its own, for the crash tests.
//
//   replacer EXE BUILD_A BUILD_B REPLACEMENTS   says "ready" on its standard output, then
//       installs into EXE, REPLACEMENTS times (0: until it is killed), whichever of the
//       two builds (folders holding a file of EXE's name) EXE does not hold now, told
//       apart by their sizes. Exit status 0 when every replacement succeeded; 1, with
//       the error on standard error, at the first that failed. Warnings go to standard
//       error too.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "self_update/update.h"

namespace {

// The replacement's warnings, so that a test can tell an installed update with a warning
// from a failed one.
class WarningsToStderr : public base::log::Sink {
 public:
  bool enabled(base::log::Level level, std::string_view) const override {
    return level <= base::log::Level::Warn;
  }
  void write(const base::log::Record& record) override {
    std::fprintf(stderr, "%s\n", std::string(record.message).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: replacer EXE BUILD_A BUILD_B REPLACEMENTS\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path exe = argv[1];
  const fs::path a = argv[2];
  const fs::path b = argv[3];
  const long replacements = std::atol(argv[4]);
  base::log::set_sink(std::make_shared<WarningsToStderr>());
  const auto size_a = fs::file_size(a / exe.filename());
  std::puts("ready");
  std::fflush(stdout);
  for (long i = 0; replacements == 0 || i < replacements; ++i) {
    struct stat st {};
    const bool holds_a =
        ::stat(exe.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) == size_a;
    auto done = self_update::apply_update(holds_a ? b : a, exe);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().display().c_str());
      return 1;
    }
  }
  return 0;
}

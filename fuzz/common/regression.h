// Where tests keep the inputs of faults they found, so that the fuzz targets replay them:
// fuzz/regressions/<target>/<name> in the source tree. A test that shows a fault writes its
// input there (the same bytes each run), so the file always matches the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "test_support/built_file.h"

#ifndef VORN_FUZZ_DIR
#error "VORN_FUZZ_DIR names the fuzz folder of the source tree, relative to the test program"
#endif

namespace fuzz {

inline void write_regression(std::string_view target, std::string_view name,
                             std::string_view bytes) {
  const std::filesystem::path dir =
      std::filesystem::path(test_support::built_file(VORN_FUZZ_DIR)) / "regressions" / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzz

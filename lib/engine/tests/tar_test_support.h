// Temporary directories and shell commands for the archive tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support/temp_dir.h"

namespace engine::testing {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Runs `command` in a shell; its standard output, and whether it exited with 0.
inline std::string run(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (ok != nullptr) *ok = status == 0;
  return out;
}

inline std::string sh_quote(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace engine::testing

// What the self-update tests share: a scratch folder, files, shell commands (tar, zip)
// and package records for given bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "test_support/sha256.h"
#include "test_support/temp_dir.h"
#include "vornlib/messages/package.h"

namespace update_test {

namespace fs = std::filesystem;

using test_support::TempDir;

inline void write_file(const fs::path& path, const std::string& bytes,
                       fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; the test fails when it does not end with 0.
inline void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The output of a command (its standard output).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
    ::pclose(p);
  }
  return out;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline vornlib::messages::Package package_for(std::string url, const std::string& bytes) {
  return vornlib::messages::Package{"1.2.3", std::move(url), test_support::sha256_hex(bytes),
                                    bytes.size()};
}

// Every path under `dir`, relative, "/" after folders.
inline std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string name = fs::relative(it->path(), dir).string();
    if (it->is_directory() && !it->is_symlink()) name += "/";
    out.insert(name);
  }
  return out;
}

}  // namespace update_test

// Where the build put a program, library or folder a test uses. The build files give its
// path relative to the folder of the test program itself (cmake/vorn.cmake:
// vorn_built_file), not the absolute path: a compile definition that names the checkout
// makes every object that has it differ between two checkouts, and ccache, which makes
// source paths relative to the checkout, finds none of those objects in a fresh clone.
// Header-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

inline std::string built_file(std::string_view relative_to_this_program) {
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  return (program.parent_path() / relative_to_this_program).lexically_normal().string();
}

}  // namespace test_support

// A fresh folder for each run of an unpacking target, and the oracle over what the run
// left: nothing outside the folder, and inside it only regular files and folders, none
// with the set-user-id or set-group-id bit.
//
// The scratch area ($VORN_FUZZ_SCRATCH, else one under the system's temporary folder)
// holds the run's folder "run", a folder "outside" with one file that must stay as it
// is, and the folder "cwd" that the process works in, so that a write meant for a
// relative name outside the run's folder lands somewhere it is seen.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "common/check.h"

namespace fuzz {

class FreshDirs {
 public:
  FreshDirs() {
    const char* base = std::getenv("VORN_FUZZ_SCRATCH");
    root_ = base && *base ? std::filesystem::path(base)
                          : std::filesystem::temp_directory_path() /
                                ("vorn-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    root_ = std::filesystem::canonical(root_);
    wipe(root_ / "run");
    wipe(root_ / "outside");
    wipe(root_ / "cwd");
    std::filesystem::create_directories(root_ / "outside");
    std::filesystem::create_directories(root_ / "cwd");
    std::ofstream(root_ / "outside" / "canary") << kCanary;
    std::filesystem::current_path(root_ / "cwd");
  }

  // The run's folder, made anew and empty.
  std::filesystem::path fresh() {
    wipe(root_ / "run");
    std::filesystem::create_directory(root_ / "run");
    return root_ / "run";
  }

  // Checks what the run left, then removes its folder. Returns the bytes of the files
  // the run made.
  std::uint64_t check_and_clear() {
    std::set<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      top.insert(e.path().filename().string());
    }
    check(top == std::set<std::string>{"cwd", "outside", "run"}, "an entry beside the folder");
    check(std::filesystem::is_empty(root_ / "cwd"), "an entry in the working folder");
    std::set<std::string> outside;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "outside")) {
      outside.insert(e.path().filename().string());
    }
    check(outside == std::set<std::string>{"canary"}, "an entry in the folder outside");
    std::ifstream canary(root_ / "outside" / "canary");
    const std::string text((std::istreambuf_iterator<char>(canary)), {});
    check(text == kCanary, "the file outside changed");

    std::uint64_t bytes = 0;
    ::chmod((root_ / "run").c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(root_ / "run");
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      struct stat st {};
      check(::lstat(it->path().c_str(), &st) == 0, "an entry that cannot be looked at");
      check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "a link, device, FIFO or socket was made");
      check((st.st_mode & (S_ISUID | S_ISGID)) == 0, "a set-user-id or set-group-id entry");
      if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
      // Read-only folders would keep their entries from being read and removed.
      if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0700);
    }
    wipe(root_ / "run");
    return bytes;
  }

 private:
  static constexpr const char* kCanary = "left alone\n";

  static void wipe(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path root_;
};

}  // namespace fuzz

#include "platform/path_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// A folder laid out as the configuration's, watched for its schedule file. The kernel
// queues a notice within the call that causes it, so a change is seen (or not) at once.
class PathWatchTest : public testing::Test {
 protected:
  PathWatchTest() {
    fs::create_directories(dir_);
    write_file(file_, "old");
  }

  std::unique_ptr<platform::PathWatch> watching(std::vector<fs::path> paths) {
    auto made = platform::make_path_watch();
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    auto watched = (*made)->watch(paths);
    EXPECT_TRUE(watched) << watched.error().message();
    return std::move(*made);
  }

  // Whether the descriptor is readable and what has come concerns the watched paths.
  static bool seen(platform::PathWatch& watch) {
    pollfd ready{watch.descriptor(), POLLIN, 0};
    const bool readable = ::poll(&ready, 1, 0) == 1;
    const bool changed = watch.take_changes();
    EXPECT_TRUE(readable || !changed) << "a change without a readable descriptor";
    return changed;
  }

  test_support::TempDir temp_;
  const fs::path parent_ = temp_.path() / "Vorn Compute";
  const fs::path dir_ = parent_ / "config";
  const fs::path file_ = dir_ / "schedule.yml";
};

TEST_F(PathWatchTest, EveryWayAFileOrItsFolderChangesIsSeen) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"written in place", [&] { write_file(file_, "new"); }},
      {"touched",
       [&] { fs::last_write_time(file_, fs::last_write_time(file_) + std::chrono::seconds(1)); }},
      {"its mode changed", [&] { fs::permissions(file_, fs::perms::owner_read); }},
      {"replaced by a rename (an editor's save)",
       [&] {
         write_file(dir_ / ".schedule.yml.tmp", "new");
         fs::rename(dir_ / ".schedule.yml.tmp", file_);
       }},
      {"removed", [&] { fs::remove(file_); }},
      {"renamed away (a backup of the old one)",
       [&] { fs::rename(file_, dir_ / "schedule.yml~"); }},
      {"its folder removed", [&] { fs::remove_all(dir_); }},
      {"its folder renamed away", [&] { fs::rename(dir_, parent_ / "config.old"); }},
      {"its folder replaced by a rename",
       [&] {
         fs::create_directories(parent_ / "config.new");
         write_file(parent_ / "config.new" / "schedule.yml", "new");
         fs::rename(dir_, parent_ / "config.old");
         fs::rename(parent_ / "config.new", dir_);
       }},
      {"the folder above removed", [&] { fs::remove_all(parent_); }},
      // Only the folder above is moved: nothing happens to the file's folder itself.
      {"the folder above renamed away",
       [&] { fs::rename(parent_, temp_.path() / "Vorn Compute.old"); }},
      {"its folder's mode changed", [&] { fs::permissions(dir_, fs::perms::owner_all); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(parent_);
    fs::remove_all(temp_.path() / "Vorn Compute.old");
    fs::create_directories(dir_);
    write_file(file_, "old");
    auto watch = watching({file_});
    ASSERT_TRUE(watch);
    EXPECT_FALSE(seen(*watch)) << "nothing has changed yet";
    c.change();
    EXPECT_TRUE(seen(*watch));
    EXPECT_FALSE(seen(*watch)) << "the notices were taken";
  }
}

// Other files of the folder (an editor's swap file, another program's) and of the folder
// above tell nothing; the file removed and written again tells each time.
TEST_F(PathWatchTest, OnlyTheWatchedNamesTell) {
  auto watch = watching({file_});
  ASSERT_TRUE(watch);
  write_file(dir_ / ".schedule.yml.swp", "swap");
  write_file(dir_ / "other.yml", "other");
  fs::remove(dir_ / "other.yml");
  write_file(parent_ / "data", "other");
  fs::create_directories(parent_ / "config.d");
  EXPECT_FALSE(seen(*watch));

  fs::remove(file_);
  EXPECT_TRUE(seen(*watch));
  write_file(file_, "again");
  EXPECT_TRUE(seen(*watch));
}

// A folder made after the watch was set: the nearest folder that exists tells of it; a
// watch set again once it is there tells of its files.
TEST_F(PathWatchTest, AFolderThatDoesNotExistYetIsWatchedForAbove) {
  fs::remove_all(parent_);
  auto watch = watching({file_});
  ASSERT_TRUE(watch);
  write_file(temp_.path() / "unrelated", "x");
  EXPECT_FALSE(seen(*watch));

  fs::create_directories(parent_);
  EXPECT_TRUE(seen(*watch));
  ASSERT_TRUE(watch->watch({file_}));
  fs::create_directories(dir_);
  EXPECT_TRUE(seen(*watch));
  ASSERT_TRUE(watch->watch({file_}));
  write_file(file_, "new");
  EXPECT_TRUE(seen(*watch));

  // A path under a plain file is watched for in the file's folder.
  const fs::path under_file = dir_ / "schedule.yml" / "inner.yml";
  ASSERT_TRUE(watch->watch({under_file}));
  EXPECT_FALSE(seen(*watch));
  fs::remove(file_);
  EXPECT_TRUE(seen(*watch));
}

// A file that is a link: its target's changes tell, in the target's own folder, and so
// do the links on the way.
TEST_F(PathWatchTest, ALinksTargetIsWatchedToo) {
  const fs::path elsewhere = temp_.path() / "dotfiles";
  fs::create_directories(elsewhere / "real");
  write_file(elsewhere / "real" / "schedule.yml", "old");
  fs::create_symlink("real/schedule.yml", elsewhere / "link.yml");
  fs::remove(file_);
  fs::create_symlink(elsewhere / "link.yml", file_);

  auto watch = watching({file_});
  ASSERT_TRUE(watch);
  write_file(elsewhere / "real" / "other.yml", "other");
  EXPECT_FALSE(seen(*watch));
  write_file(elsewhere / "real" / "schedule.yml", "new");
  EXPECT_TRUE(seen(*watch));
  fs::remove(elsewhere / "link.yml");
  EXPECT_TRUE(seen(*watch)) << "a link on the way";
}

// A watch set anew no longer tells of what it left (nor of the kernel's notice that the
// old watch was removed).
TEST_F(PathWatchTest, WatchingAnewLeavesTheOldPaths) {
  const fs::path other = temp_.path() / "other" / "credentials.yml";
  fs::create_directories(other.parent_path());
  auto watch = watching({file_});
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->watch({other}));
  write_file(file_, "new");
  fs::remove_all(dir_);
  EXPECT_FALSE(seen(*watch));
  write_file(other, "new");
  EXPECT_TRUE(seen(*watch));
}

// When the kernel's queue overflows, notices were lost, whatever they concerned: that
// tells as a change.
TEST_F(PathWatchTest, AnOverflowOfTheQueueTells) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limit_file >> limit;
  auto watch = watching({file_});
  ASSERT_TRUE(watch);
  // Each creation and removal of another file: three notices, none of them watched.
  const std::string other = (dir_ / "other").string();
  for (long i = 0; i * 3 <= limit + 3; ++i) {
    const std::string name = other + std::to_string(i);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(name.c_str());
  }
  EXPECT_TRUE(seen(*watch));
}

TEST(UnnotifiedFileSystem, NamesNetworkAndFuseFileSystems) {
  struct Case {
    unsigned long type;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {0x6969, "nfs"},
      {0xFF534D42, "cifs"},
      // statfs's f_type is signed: the same number sign-extended.
      {static_cast<unsigned long>(static_cast<long>(static_cast<std::int32_t>(0xFF534D42))),
       "cifs"},
      {0xFE534D42, "smb2"},
      {0x517B, "smb"},
      {0x65735546, "fuse"},
      {0x01021997, "9p"},
      {0xEF53, std::nullopt},      // ext4
      {0x01021994, std::nullopt},  // tmpfs
      {0x9123683E, std::nullopt},  // btrfs
      {0x58465342, std::nullopt},  // xfs
      {0x794C7630, std::nullopt},  // overlayfs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::unnotified_file_system(c.type), c.name) << std::hex << c.type;
  }
}

}  // namespace

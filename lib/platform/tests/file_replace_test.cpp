/*
 * Tests StagedFile: a file written under a stage name and then renamed over a target, kept under
 * its own name, or removed when dropped without either. Also tests flush_folder on a folder, and
 * checks that each failure carries the path it concerns.
 */
#include "platform/file_replace.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

TEST(StagedFile, ReplacesTheTargetWholeWhenRenamedAndLeavesNothingOtherwise) {
  TempDir dir;
  const fs::path target = dir.path() / "file";
  write_file(target, "old");
  {
    auto staged = platform::StagedFile::create(dir.path() / ".file.tmp", 0666);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write("half of the new"));
    // Dropped before the rename: the target keeps the old text, the stage is gone.
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(dir.path() / ".file.tmp"));

  // The XXXXXX ending is replaced by unique characters, and the stage stays in the template's
  // folder, as the next checks show.
  auto staged = platform::StagedFile::create_unique(dir.path() / ".file.XXXXXX");
  ASSERT_TRUE(staged);
  const fs::path staged_path = staged->path();
  EXPECT_EQ(staged_path.parent_path(), dir.path());
  EXPECT_NE(staged_path.filename(), ".file.XXXXXX");
  ASSERT_TRUE(staged->write(std::string(100000, 'n')));
  // Applied to the stage before the rename, so the target has mode 0640 from the moment it
  // appears. Masking with 07777 below leaves only the permission and special bits.
  ASSERT_TRUE(staged->set_mode(0640));
  ASSERT_TRUE(staged->flush());
  // After the rename the data sits under the target name only, so the stage path no longer exists.
  ASSERT_TRUE(staged->rename_to(target));
  ASSERT_TRUE(platform::flush_folder(dir.path()));
  EXPECT_EQ(read_file(target), std::string(100000, 'n'));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(staged_path));
}

TEST(StagedFile, KeptFileStaysUnderItsOwnName) {
  TempDir dir;
  {
    auto copy = platform::StagedFile::create(dir.path() / "copy", 0600);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->write("kept"));
    // keep() stops the drop at the end of this block from removing the file.
    copy->keep();
  }
  EXPECT_EQ(read_file(dir.path() / "copy"), "kept");
}

// Nothing that lies where the stage goes is taken over, a link least of all; each failure
// names the path it concerns.
TEST(StagedFile, FailuresCarryTheirPath) {
  TempDir dir;
  write_file(dir.path() / "outside", "untouched");
  fs::create_symlink(dir.path() / "outside", dir.path() / "link");
  write_file(dir.path() / "taken", "taken");
  // A symbolic link and a regular file at the stage path are both refused with file_exists, and
  // neither the link's target nor the file is written.
  for (const char* name : {"link", "taken"}) {
    auto staged = platform::StagedFile::create(dir.path() / name, 0666);
    ASSERT_FALSE(staged) << name;
    EXPECT_EQ(staged.error().code(), std::errc::file_exists) << name;
    EXPECT_EQ(staged.error().context(), (dir.path() / name).string());
  }
  EXPECT_EQ(read_file(dir.path() / "outside"), "untouched");
  EXPECT_EQ(read_file(dir.path() / "taken"), "taken");

  auto staged = platform::StagedFile::create(dir.path() / "stage", 0666);
  ASSERT_TRUE(staged);
  const fs::path missing = dir.path() / "no-such-folder" / "file";
  // A rename into a folder that does not exist fails as not found, with the destination path as
  // its context.
  auto renamed = staged->rename_to(missing);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().is_not_found());
  EXPECT_EQ(renamed.error().context(), missing.string());

  auto flushed = platform::flush_folder(dir.path() / "no-such-folder");
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().is_not_found());
  EXPECT_EQ(flushed.error().context(), (dir.path() / "no-such-folder").string());
}

}  // namespace

/*
 * Tests apply_update, which moves an unpacked build's executable over the installed one and keeps
 * the previous one beside it as "<name>.old". It also tests current_executable, and
 * run_self_update, which downloads a package into a private temporary folder, installs from it and
 * removes that folder. The Replacement fixture prepares a bin and a build folder, and the
 * SelfUpdate fixture holds an installed executable and builds zip packages with the zip tool.
 * Tests run the scripts to tell which build is installed, and compare the log lines captured by
 * ScopedCapture. Every failure must leave the old executable runnable and its folder as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/log.h"
#include "base/walled.h"
#include "fixture.h"
#include "replace.h"
#include "self_update/update.h"
#include "test_support/scoped_env.h"

namespace {

using namespace update_test;
using self_update::apply_update;
using self_update::run_self_update;
using self_update::UpdateError;
using Kind = UpdateError::Kind;

// Prints `says`, so running the file tells which build is in place.
std::string script(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }

// An installed executable "bin/vorn-desktop" that says "old", and an unpacked build
// "build/vorn-desktop" that says "new" (with the mode an archive leaves: not executable).
class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(exe(), script("old"), fs::perms(0755));
    // Mode 0644, yet the test at 827 expects the installed file to end up 0755.
    write_file(build() / "vorn-desktop", script("new"), fs::perms(0644));
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path exe() const { return bin() / "vorn-desktop"; }
  fs::path backup() const { return bin() / "vorn-desktop.old"; }
  fs::path build() const { return dir_.path() / "build"; }
  // stderr is merged into the output, so a shell error shows in the comparison instead of an empty
  // string.
  static std::string run(const fs::path& program) { return output_of(quoted(program) + " 2>&1"); }

  TempDir dir_;
};

TEST_F(Replacement, InstallsTheNewBuildAndKeepsTheOldOne) {
  base::log::ScopedCapture capture;
  // The log order checked below is: the build's folder, then renaming the installed file to the
  // backup, then renaming the new file into place.
  ASSERT_TRUE(apply_update(build(), exe()));
  EXPECT_EQ(run(exe()), "new\n");
  EXPECT_EQ(run(backup()), "old\n");
  EXPECT_EQ(fs::status(exe()).permissions(), fs::perms(0755));
  // Nothing else is left beside the executable.
  EXPECT_EQ(tree(bin()), (std::set<std::string>{"vorn-desktop", "vorn-desktop.old"}));
  const std::vector<std::string> expected = {
      "Updating app from '" + build().string() + "'",
      "Renaming '" + exe().string() + "' -> '" + backup().string() + "'",
      "Renaming '" + (build() / "vorn-desktop").string() + "' -> '" + exe().string() + "'",
  };
  EXPECT_EQ(capture.sink().messages(), expected);
  for (const auto& e : capture.sink().entries()) EXPECT_EQ(e.target, "self_update");
}

TEST_F(Replacement, ASecondUpdateReplacesTheBackup) {
  ASSERT_TRUE(apply_update(build(), exe()));
  // The first update moved the build's executable away, so it is written again; the log then gains
  // a "Removing" line for the old backup.
  write_file(build() / "vorn-desktop", script("newer"));
  base::log::ScopedCapture capture;
  ASSERT_TRUE(apply_update(build(), exe()));
  EXPECT_EQ(run(exe()), "newer\n");
  EXPECT_EQ(run(backup()), "new\n");
  const auto messages = capture.sink().messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "Removing '" + backup().string() + "'");
  EXPECT_TRUE(messages[2].starts_with("Renaming '" + exe().string()));
}

// Once the new executable has been renamed into place the update has happened: a flush
// of the folder that fails then is told of, not reported as a failed update.
TEST_F(Replacement, AFolderFlushThatFailsAfterTheRenameIsAWarningNotAFailure) {
  base::log::ScopedCapture capture;
  int flushes = 0;
  // Passed as apply_update's folder flush. It is called once, with bin, after the new executable
  // is in place, and returns an EIO error, which must become a warning.
  auto failing_flush = [&](const fs::path& folder) -> base::Result<void, UpdateError> {
    ++flushes;
    EXPECT_EQ(folder, bin());
    EXPECT_EQ(run(exe()), "new\n");  // already in place
    return UpdateError(base::IoError::from_errno(EIO, folder.string()));
  };
  auto result = apply_update(build(), exe(), failing_flush);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(run(exe()), "new\n");
  EXPECT_EQ(run(backup()), "old\n");
  const auto warnings = capture.sink().messages(base::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Installed '" + exe().string() +
                             "', but flushing its folder to the disk failed: " +
                             UpdateError(base::IoError::from_errno(EIO, bin().string())).display());
  // The three info lines are the same as those of a plain update; the warning comes in addition to
  // them.
  EXPECT_EQ(capture.sink().messages(base::log::Level::Info).size(), 3u);
}

// `arrange` spoils the build or bin folder before the update, and `kind` is the error kind the
// update must then return.
struct Failure {
  std::string label;
  std::function<void(const fs::path& build, const fs::path& bin)> arrange;
  Kind kind;
};

TEST_F(Replacement, EveryFailureLeavesTheOldExecutableRunnable) {
  // A non-empty folder at the backup path cannot be replaced. A build without a regular file, or
  // with a folder or a symbolic link in its place, must be refused, so the planted script is never
  // installed.
  const std::vector<Failure> cases = {
      {"a non-empty folder at the backup path",
       [](const fs::path&, const fs::path& bin) {
         write_file(bin / "vorn-desktop.old" / "keep", "x");
       },
       Kind::StdIoError},
      {"no executable in the build",
       [](const fs::path& build, const fs::path&) { fs::remove(build / "vorn-desktop"); },
       Kind::StdIoError},
      {"a folder in place of the new executable",
       [](const fs::path& build, const fs::path&) {
         fs::remove(build / "vorn-desktop");
         fs::create_directory(build / "vorn-desktop");
       },
       Kind::StdIoError},
      {"a link in place of the new executable",
       [](const fs::path& build, const fs::path&) {
         write_file(build / "planted", script("planted"), fs::perms(0755));
         fs::remove(build / "vorn-desktop");
         fs::create_symlink(build / "planted", build / "vorn-desktop");
       },
       Kind::StdIoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Its own TempDir per case, so each arrangement starts from a fresh bin and build.
    TempDir dir;
    const fs::path bin = dir.path() / "bin", build = dir.path() / "build";
    write_file(bin / "vorn-desktop", script("old"), fs::perms(0755));
    write_file(build / "vorn-desktop", script("new"));
    c.arrange(build, bin);
    // The snapshot includes whatever arrange put into bin, such as vorn-desktop.old/keep, and a
    // failure must leave exactly that.
    const auto before = tree(bin);
    auto result = apply_update(build, bin / "vorn-desktop");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().display();
    EXPECT_EQ(run(bin / "vorn-desktop"), "old\n");
    EXPECT_EQ(tree(bin), before);
  }
}

TEST_F(Replacement, PathsThatAreNoUtf8ShowWithReplacementCharacters) {
  // The byte 0xFF is not valid UTF-8. The log must show it as U+FFFD, encoded as "\xEF\xBF\xBD".
  const fs::path odd = dir_.path() / "b\xFFild";
  write_file(odd / "vorn-desktop", script("odd"));
  base::log::ScopedCapture capture;
  ASSERT_TRUE(apply_update(odd, exe()));
  EXPECT_EQ(run(exe()), "odd\n");
  EXPECT_EQ(capture.sink().messages().front(),
            "Updating app from '" + (dir_.path() / "b\xEF\xBF\xBDild").string() + "'");
}

TEST_F(Replacement, AnExecutablePathWithoutFileName) {
  // A trailing slash leaves the path with no file name, so the update fails before touching
  // anything.
  auto result = apply_update(build(), bin().string() + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Failed to get file name from path: " + bin().string() + "/");
  EXPECT_EQ(run(exe()), "old\n");
}

TEST(CurrentExecutable, ReadsTheLinkAndRefusesADeletedFile) {
  TempDir dir;
  // The links point at paths that need not exist, since current_executable reads only the link
  // text. A " (deleted)" ending is refused with StdIoError, and a missing link fails as well.
  fs::create_symlink("/opt/vorn/vorn-desktop", dir.path() / "exe");
  fs::create_symlink("/opt/vorn/vorn-desktop (deleted)", dir.path() / "gone");
  auto path = self_update::current_executable(dir.path() / "exe");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/opt/vorn/vorn-desktop");
  auto gone = self_update::current_executable(dir.path() / "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::StdIoError);
  EXPECT_FALSE(self_update::current_executable(dir.path() / "none"));
  // Without an argument, the running process's own executable is read, which must be a regular
  // file.
  auto self = self_update::current_executable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::is_regular_file(*self));
}

// The whole update from a package file, with the temporary folder pointed at `temp`.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override { write_file(exe(), script("old"), fs::perms(0755)); }
  fs::path exe() const { return dir_.path() / "bin" / "vorn-desktop"; }
  // A ZIP package "agent/vorn-desktop" saying `says`, as a file URL.
  vornlib::messages::Package zip_package(const std::string& says, const std::string& member) {
    const fs::path src = dir_.path() / "src";
    // Removes the previous call's tree, so a member named in an earlier call does not stay in the
    // archive.
    fs::remove_all(src);
    write_file(src / "agent" / member, script(says));
    write_file(src / "agent" / "README", "read me");
    // The old archive is deleted first, because zip would otherwise add to it.
    sh("cd " + quoted(src) + " && rm -f ../agent.zip && zip -q -r ../agent.zip agent");
    return package_for("file://" + (dir_.path() / "agent.zip").string(),
                       read_file(dir_.path() / "agent.zip"));
  }
  static std::string run(const fs::path& program) { return output_of(quoted(program) + " 2>&1"); }

  TempDir dir_;
};

TEST_F(SelfUpdate, InstallsFromAPrivateFolderAndRemovesIt) {
  TempDir temp;
  // TMPDIR points at `temp` for this test only, so the private folder is made inside it and must
  // be gone afterwards.
  test_support::ScopedEnv env("TMPDIR", temp.path().string());
  base::log::ScopedCapture capture;
  ASSERT_TRUE(run_self_update(zip_package("new", "vorn-desktop"), exe()));
  EXPECT_EQ(run(exe()), "new\n");
  EXPECT_EQ(tree(temp.path()), std::set<std::string>{});
  // The build came from a folder of its own inside the temporary folder.
  const auto messages = capture.sink().messages();
  ASSERT_GE(messages.size(), 2u);
  // The "Updating app from" line must name a folder starting with "vorn-update-" inside the
  // temporary folder.
  EXPECT_TRUE(
      messages[1].starts_with("Updating app from '" + (temp.path() / "vorn-update-").string()))
      << messages[1];
}

TEST_F(SelfUpdate, InstallsATarGzFromTheFolderNamedLikeIt) {
  TempDir temp;
  test_support::ScopedEnv env("TMPDIR", temp.path().string());
  const fs::path src = dir_.path() / "tsrc";
  write_file(src / "agent" / "vorn-desktop", script("tar"));
  // A tar.gz keeps its top folder "agent", and the install must take the executable from there.
  sh("tar -czf " + quoted(dir_.path() / "agent.tar.gz") + " -C " + quoted(src) + " agent");
  const std::string bytes = read_file(dir_.path() / "agent.tar.gz");
  ASSERT_TRUE(run_self_update(
      package_for("file://" + (dir_.path() / "agent.tar.gz").string(), bytes), exe()));
  EXPECT_EQ(run(exe()), "tar\n");
}

TEST_F(SelfUpdate, APlantedFileInTheTemporaryFolderIsNeverInstalled) {
  TempDir temp;
  test_support::ScopedEnv env("TMPDIR", temp.path().string());
  // The planted script lies directly in TMPDIR while the package holds no such file, so the update
  // must fail instead of installing it.
  write_file(temp.path() / "vorn-desktop", script("planted"), fs::perms(0755));
  auto result = run_self_update(zip_package("new", "other-name"), exe());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::StdIoError);
  EXPECT_EQ(run(exe()), "old\n");
  // No backup is made when the build has no executable.
  EXPECT_FALSE(fs::exists(exe().string() + ".old"));
  // The private folder went; what lay there before stays untouched.
  EXPECT_EQ(tree(temp.path()), std::set<std::string>{"vorn-desktop"});
}

TEST_F(SelfUpdate, ATemporaryFolderOnAnotherFileSystem) {
  struct stat shm {
  }, bin{};
  // Skipped unless /dev/shm and bin are on different devices. A plain rename cannot cross file
  // systems, yet the install must still succeed and keep the backup.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(exe().parent_path().c_str(), &bin) != 0 ||
      shm.st_dev == bin.st_dev) {
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  TempDir temp("/dev/shm");
  test_support::ScopedEnv env("TMPDIR", temp.path().string());
  ASSERT_TRUE(run_self_update(zip_package("new", "vorn-desktop"), exe()));
  EXPECT_EQ(run(exe()), "new\n");
  EXPECT_EQ(run(exe().string() + ".old"), "old\n");
  EXPECT_EQ(tree(temp.path()), std::set<std::string>{});
}

// A digest that does not match, and an unpacking that throws (an allocation failing in
// it), which comes back as an error too, never as an exception to the headless loop.
TEST_F(SelfUpdate, ABadPackageLeavesEverythingAsItWas) {
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "unpacking throws" : "digest wrong");
    TempDir temp;
    test_support::ScopedEnv env("TMPDIR", temp.path().string());
    auto package = zip_package("new", "vorn-desktop");
    // Swaps the sixth digit between 'a' and 'b', so the digest always differs.
    if (!throwing) package.sha256[5] = package.sha256[5] == 'a' ? 'b' : 'a';
    std::optional<base::fault_point::Armed> armed;
    // The optional holds an Armed only in the throwing pass, and destroys it at the end of the
    // iteration.
    if (throwing) armed.emplace("update unpack entry");
    auto result = run_self_update(package, exe());
    ASSERT_FALSE(result);
    // An exception thrown while unpacking comes back as a StdIoError whose display is the
    // exception's text.
    EXPECT_EQ(result.error().kind(), throwing ? Kind::StdIoError : Kind::ManifestError);
    if (throwing) {
      EXPECT_EQ(result.error().display(), "std::bad_alloc");
    }
    EXPECT_EQ(run(exe()), "old\n");
    // bin holds only the old executable, and the private folder under temp is gone.
    EXPECT_EQ(tree(exe().parent_path()), std::set<std::string>{"vorn-desktop"});
    EXPECT_EQ(tree(temp.path()), std::set<std::string>{});
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "base/walled.h"
#include "engine/tar_archive.h"
#include "tar_test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run;
using testing::sh_quote;
using testing::TempDir;
using testing::write_file;

// Archives made by real tar from trees laid out in `src`, unpacked into `work`, with
// `outside` standing for everything that must stay untouched.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src());
    fs::create_directories(outside());
  }
  // Read-only directories left by a test would stop the removal of their contents by a
  // user without the power to override modes.
  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  // Runs tar with `args` (-f points at the archive) in `cwd`; the archive's bytes.
  std::string tar(const std::string& args, const fs::path& cwd) {
    fs::path archive = dir_.path() / "a.tar";
    bool ok = false;
    std::string out =
        run("cd " + sh_quote(cwd) + " && tar -f " + sh_quote(archive) + " " + args + " 2>&1", &ok);
    EXPECT_TRUE(ok) << out;
    return read_file(archive);
  }

  // Nothing below `outside` but what the test put there.
  std::size_t outside_entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(outside())) ++n;
    return n;
  }

  TempDir dir_;
};

// `archive` unpacked as it arrives on a socket in pieces of `piece` bytes, written by a
// thread of its own that stops at the first write the reader no longer takes.
base::Result<void, base::IoError> unpack_streamed(std::string_view archive,
                                                  const fs::path& work_dir,
                                                  std::size_t piece = 777) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < archive.size(); at += piece) {
      std::size_t n = std::min(piece, archive.size() - at);
      if (::send(fds[0], archive.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    ::close(fds[0]);
  });
  auto unpacked = unpack_tar_from(fds[1], work_dir);
  ::close(fds[1]);
  writer.join();
  return unpacked;
}

TEST_F(UnpackTest, FilesAndDirectoriesArriveWithTimesAndReadOnlyModes) {
  fs::create_directories(src() / "out/sub");
  write_file(src() / "out/result.json", "{\"ok\":true}");
  write_file(src() / "out/sub/locked.txt", "locked");
  ::chmod((src() / "out/sub/locked.txt").c_str(), 0444);
  ::chmod((src() / "out/sub").c_str(), 0555);
  run("touch -d '2020-02-03 04:05:06Z' " + sh_quote(src() / "out/result.json") + " " +
      sh_quote(src() / "out/sub"));
  std::string archive = tar("-c out", src());
  ::chmod((src() / "out/sub").c_str(), 0755);

  ASSERT_TRUE(unpack_tar(archive, work()).has_value());  // the working directory is made
  EXPECT_EQ(read_file(work() / "out/result.json"), "{\"ok\":true}");
  EXPECT_EQ(read_file(work() / "out/sub/locked.txt"), "locked");
  struct stat st {};
  ASSERT_EQ(::stat((work() / "out/result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1580702706);
  EXPECT_NE(st.st_mode & 0200, 0u);
  ASSERT_EQ(::stat((work() / "out/sub/locked.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(::stat((work() / "out/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(st.st_mtime, 1580702706);  // set after its files were written
}

TEST_F(UnpackTest, AnExistingFileIsReplacedAndAReadOnlyOneToo) {
  write_file(src() / "f.txt", "new");
  std::string archive = tar("-c f.txt", src());
  fs::create_directories(work());
  write_file(work() / "f.txt", "old and longer");
  ::chmod((work() / "f.txt").c_str(), 0444);
  ASSERT_TRUE(unpack_tar(archive, work()).has_value());
  EXPECT_EQ(read_file(work() / "f.txt"), "new");
}

TEST_F(UnpackTest, SymbolicLinkThenAFileThroughItStaysInside) {
  fs::create_directories(src() / "one");
  fs::create_directory_symlink(outside(), src() / "one/link");
  fs::create_directories(src() / "two/link");
  write_file(src() / "two/link/evil.txt", "evil");
  tar("-c -C one link", src());
  std::string archive = tar("-r -C two link/evil.txt", src());

  ASSERT_TRUE(unpack_tar(archive, work()).has_value());
  EXPECT_EQ(outside_entries(), 0u);
  EXPECT_FALSE(fs::is_symlink(work() / "link"));
  EXPECT_EQ(read_file(work() / "link/evil.txt"), "evil");
}

TEST_F(UnpackTest, ClimbingAndAbsoluteNamesWriteNothingOutside) {
  fs::create_directories(src() / "deep");
  write_file(src() / "up.txt", "up");
  write_file(src() / "abs.txt", "abs");
  write_file(src() / "deep/ok.txt", "ok");
  // -P keeps ".." and the leading "/" as given.
  tar("-cP deep/ok.txt deep/../up.txt ../src/up.txt", src());
  std::string archive = tar("-rP " + sh_quote(src() / "abs.txt"), src());

  ASSERT_TRUE(unpack_tar(archive, work() / "w").has_value());
  EXPECT_EQ(read_file(work() / "w/deep/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(work() / "up.txt"));
  EXPECT_FALSE(fs::exists(work() / "w/up.txt"));
  EXPECT_FALSE(fs::exists(work() / "src"));
  // The absolute name lands below the working directory.
  EXPECT_EQ(read_file(work() / "w" / src().relative_path() / "abs.txt"), "abs");
  EXPECT_EQ(outside_entries(), 0u);
}

TEST_F(UnpackTest, LinksDevicesAndFifosAreSkipped) {
  write_file(src() / "target", "target");
  write_file(outside() / "secret", "secret");
  fs::create_hard_link(src() / "target", src() / "hard");
  fs::create_symlink(outside() / "secret", src() / "soft");
  ASSERT_EQ(::mkfifo((src() / "fifo").c_str(), 0644), 0);
  bool can_mknod = ::mknod((src() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  write_file(src() / "after", "after");
  std::string archive =
      tar("-c target hard soft fifo " + std::string(can_mknod ? "null " : "") + "after", src());

  ASSERT_TRUE(unpack_tar(archive, work()).has_value());
  EXPECT_EQ(read_file(work() / "target"), "target");
  EXPECT_EQ(read_file(work() / "after"), "after");
  for (const char* name : {"hard", "soft", "fifo", "null"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(work() / name))) << name;
  }
  EXPECT_EQ(read_file(outside() / "secret"), "secret");
}

TEST_F(UnpackTest, AFileOverAnExistingLinkReplacesTheLinkNotItsTarget) {
  write_file(outside() / "secret", "secret");
  write_file(src() / "name", "mine");
  std::string archive = tar("-c name", src());
  fs::create_directories(work());
  fs::create_symlink(outside() / "secret", work() / "name");

  ASSERT_TRUE(unpack_tar(archive, work()).has_value());
  EXPECT_FALSE(fs::is_symlink(work() / "name"));
  EXPECT_EQ(read_file(work() / "name"), "mine");
  EXPECT_EQ(read_file(outside() / "secret"), "secret");
}

TEST_F(UnpackTest, AnExistingLinkOnTheWayIsNotFollowed) {
  fs::create_directories(src() / "dir");
  write_file(src() / "dir/x", "x");
  std::string archive = tar("-c dir/x", src());
  fs::create_directories(work());
  fs::create_directory_symlink(outside(), work() / "dir");

  auto result = unpack_tar(archive, work());
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(outside_entries(), 0u);
}

TEST_F(UnpackTest, BrokenArchivesFailAndLeaveNoHalfWrittenFile) {
  write_file(src() / "big", std::string(5000, 'b'));
  std::string archive = tar("-c big", src());

  auto truncated = unpack_tar(std::string_view(archive).substr(0, 2048), work());
  ASSERT_TRUE(truncated.has_error());
  EXPECT_FALSE(fs::exists(work() / "big"));

  EXPECT_TRUE(unpack_tar(std::string(1024, 'x'), work()).has_error());

  fs::create_directories(work() / "big");
  EXPECT_TRUE(unpack_tar(archive, work()).has_error());  // a directory is in the way
}

// An archive read as it arrives follows the same rules: links are not made nor followed,
// nothing lands outside, and one cut short fails without a half-written file.
TEST_F(UnpackTest, AnArchiveReadAsItArrivesKeepsTheRules) {
  fs::create_directories(src() / "deep");
  write_file(src() / "up.txt", "up");
  write_file(src() / "deep/big.bin", std::string(300000, 'b') + "end");
  fs::create_symlink(outside(), src() / "deep/link");
  tar("-cP deep/big.bin deep/link deep/../up.txt ../src/up.txt", src());
  std::string archive = tar("-r deep/link", src());

  ASSERT_TRUE(unpack_streamed(archive, work()).has_value());
  EXPECT_EQ(read_file(work() / "deep/big.bin"), std::string(300000, 'b') + "end");
  EXPECT_FALSE(fs::exists(fs::symlink_status(work() / "deep/link")));
  EXPECT_FALSE(fs::exists(work() / "up.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "up.txt"));
  EXPECT_EQ(outside_entries(), 0u);

  auto cut = unpack_streamed(std::string_view(archive).substr(0, 100000), work() / "cut");
  ASSERT_TRUE(cut.has_error());
  EXPECT_FALSE(fs::exists(work() / "cut/deep/big.bin"));
  EXPECT_TRUE(unpack_streamed(std::string(4096, 'x'), work() / "junk").has_error());
  // The reader stops at the archive's end, whatever follows it.
  EXPECT_TRUE(
      unpack_streamed(archive + std::string(1 << 20, '\0'), work() / "padded", 65536).has_value());
  EXPECT_EQ(fs::file_size(work() / "padded/deep/big.bin"), 300003u);
}

// A step between the library's calls that throws (an allocation failing) fails the
// unpacking with what it threw, from memory and from a socket alike; the entries before
// it stay, and the reader is freed (the sanitizer build sees no leak).
TEST_F(UnpackTest, AStepThatThrowsFailsTheUnpacking) {
  write_file(src() / "a", "first");
  write_file(src() / "b", "second");
  std::string archive = tar("-c a b", src());
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "from a socket" : "from memory");
    const fs::path into = work() / (streamed ? "streamed" : "memory");
    base::fault_point::Armed armed("engine unpack entry", 1);
    auto unpacked = streamed ? unpack_streamed(archive, into) : unpack_tar(archive, into);
    EXPECT_TRUE(armed.fired());
    ASSERT_TRUE(unpacked.has_error());
    EXPECT_EQ(unpacked.error().display(), "std::bad_alloc");
    EXPECT_EQ(read_file(into / "a"), "first");
    EXPECT_FALSE(fs::exists(into / "b"));
  }
}

}  // namespace
}  // namespace engine

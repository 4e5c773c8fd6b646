// The executable replacement interrupted anywhere: the replacer program (replacer.cpp)
// killed with SIGKILL at random points, and run with its N-th write, fsync or rename
// failing with ENOSPC or EIO. The oracle each time: the executable is one of the two
// builds, whole, keeps its mode and runs.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "test_support/built_file.h"
#include "test_support/kill_loop.h"
#include "test_support/process.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

constexpr mode_t kMode = 0750;
constexpr const char* kProgram = "/bin/echo";
constexpr auto kPatience = std::chrono::seconds(60);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

class ReplacementCrash : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-replace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directories(bin());
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    // Copies of the system's echo, each with a tail of its own: an ELF file runs with
    // bytes after its end, and the two builds differ in content and in size.
    const std::string program = read_file(kProgram);
    ASSERT_FALSE(program.empty()) << kProgram;
    a_ = program + std::string(256 * 1024, 'A');
    b_ = program + std::string(384 * 1024, 'B');
    write_file(root_ / "a" / "vorn-desktop", a_, 0644);
    write_file(root_ / "b" / "vorn-desktop", b_, 0644);
    write_file(exe(), a_, kMode);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path exe() const { return bin() / "vorn-desktop"; }
  std::string errors() const { return read_file(root_ / "replacer.err"); }

  ChildProcess start(long replacements, const std::map<std::string, std::string>& extra = {}) {
    fs::remove(root_ / "replacer.err");
    auto env = test_support::current_environment();
    for (const auto& [name, value] : extra) env[name] = value;
    return ChildProcess::start_piped(
        {test_support::built_file(VORN_REPLACER), exe().string(), (root_ / "a").string(),
         (root_ / "b").string(), std::to_string(replacements)},
        env, (root_ / "replacer.err").string());
  }
  int replace(long replacements, const std::map<std::string, std::string>& extra = {}) {
    auto replacer = start(replacements, extra);
    auto status = replacer.wait_for_exit(kPatience);
    return status ? *status : -1;
  }

  // Whole: byte for byte one of the builds, with its mode, and it runs.
  testing::AssertionResult whole() {
    const std::string bytes = read_file(exe());
    if (bytes != a_ && bytes != b_) {
      return testing::AssertionFailure()
             << "the executable holds " << bytes.size() << " bytes, neither build";
    }
    struct stat st {};
    if (::stat(exe().c_str(), &st) != 0 || (st.st_mode & 07777) != kMode) {
      return testing::AssertionFailure() << "mode " << std::oct << (st.st_mode & 07777);
    }
    const fs::path said = root_ / "said";
    fs::remove(said);
    auto run = ChildProcess::start({exe().string(), "whole"}, {}, said.string());
    auto status = run.wait_for_exit(kPatience);
    if (status != 0 || read_file(said) != "whole\n") {
      return testing::AssertionFailure()
             << "the executable did not run: " << (status ? *status : -1) << " " << read_file(said);
    }
    return testing::AssertionSuccess();
  }
  bool holds_b() const { return fs::file_size(exe()) == b_.size(); }
  // Staged copies beside the executable (".vorn-desktop.XXXXXX").
  int staged() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(bin())) {
      if (entry.path().filename().string().starts_with(".vorn-desktop.")) ++n;
    }
    return n;
  }

  fs::path root_;
  std::string a_, b_;
};

TEST_F(ReplacementCrash, AKillAtAnyPointLeavesAWholeRunnableExecutable) {
  auto random = test_support::crash_random();
  const test_support::KillBudget budget(200);

  auto replacer = start(10);
  ASSERT_EQ(replacer.read_line(kPatience), "ready");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(replacer.wait_for_exit(kPatience), 0) << errors();
  const auto per_replacement = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - began) /
                               10;
  const auto spread = std::max(std::chrono::microseconds(1000), 2 * per_replacement);

  int a = 0, b = 0, no_backup = 0;
  int kill = 0;
  for (; budget.more(kill); ++kill) {
    auto child = start(0);
    ASSERT_EQ(child.read_line(kPatience), "ready") << errors();
    // The kill lands a random time after "ready": the moment is what varies, no event
    // can choose it.
    std::this_thread::sleep_for(test_support::random_delay(random, spread));
    ASSERT_EQ(child.kill(), 128 + SIGKILL) << errors();
    ASSERT_TRUE(whole()) << "after kill " << kill;
    (holds_b() ? b : a)++;
    if (!fs::exists(bin() / "vorn-desktop.old")) ++no_backup;
  }
  std::printf(
      "%d kills (spread %lld us): %d left build a, %d build b; %d without a backup; %d "
      "staged copies left beside the executable\n",
      kill, static_cast<long long>(spread.count()), a, b, no_backup, staged());
  RecordProperty("kills", kill);
  // Even a loaded machine gets through a few dozen in its time.
  EXPECT_GE(kill, std::min(budget.kills(), 25));
  if (kill >= 100) {
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
  }
  // A replacement after all that still works and leaves the executable whole.
  ASSERT_EQ(replace(1), 0) << errors();
  EXPECT_TRUE(whole());
}

TEST_F(ReplacementCrash, AFailingWriteFsyncOrRenameIsReportedAndLeavesAWholeExecutable) {
  int injected = 0;
  for (const std::string call : {"write", "fsync", "rename"}) {
    for (const std::string error : {"ENOSPC", "EIO"}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(call + " " + std::to_string(nth) + " " + error);
        ASSERT_LT(nth, 500) << "the failure never stopped firing";
        const bool had_b = holds_b();
        const int status = replace(1, {{"LD_PRELOAD", test_support::built_file(VORN_FAIL_NTH)},
                                       {"VORN_FAIL_CALL", call},
                                       {"VORN_FAIL_NTH", std::to_string(nth)},
                                       {"VORN_FAIL_ERRNO", error},
                                       {"VORN_FAIL_UNDER", bin().string()}});
        const std::string said = errors();
        const bool fired = said.find("fail_nth: " + call) != std::string::npos;
        EXPECT_TRUE(whole());
        EXPECT_EQ(staged(), 0);
        if (!fired) {
          EXPECT_EQ(status, 0) << said;
          EXPECT_NE(holds_b(), had_b);
          break;
        }
        ++injected;
        if (said.find("flushing its folder to the disk failed") != std::string::npos) {
          // The new executable was in place before its folder's flush failed: installed,
          // with a warning.
          EXPECT_EQ(status, 0) << said;
          EXPECT_NE(holds_b(), had_b);
        } else {
          EXPECT_EQ(status, 1) << "a failed " << call << " was reported as an update: " << said;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  std::printf("%d failures injected\n", injected);
  RecordProperty("failures_injected", injected);
}

}  // namespace

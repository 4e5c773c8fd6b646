// A save of the configuration store interrupted anywhere: the saver program
// (config_saver.cpp) killed with SIGKILL at random points, and run with its N-th write,
// fsync or rename failing with ENOSPC or EIO. The oracle each time: the file holds the old
// or the new schedule, whole, with its mode; a failed save says so; and no temporary file
// is left once the next save is done.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "config/all_configs.h"
#include "crash_values.h"
#include "platform/memory_secret_store.h"
#include "test_support/built_file.h"
#include "test_support/kill_loop.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace all_configs = config::all_configs;
using config::schedule::WeeklySchedule;
using test_support::ChildProcess;

constexpr mode_t kMode = 0604;  // not what a new file gets, so a lost mode shows
constexpr auto kPatience = std::chrono::seconds(60);

class ConfigCrash : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir());
    context_.config_dir = [this]() -> base::Result<fs::path, config::DirectoryError> {
      return dir();
    };
    context_.secrets = &secrets_;
    // The three files, the schedule among them saved once (the small schedule).
    ASSERT_EQ(save(1), 0);
    ASSERT_EQ(::chmod(file().c_str(), kMode), 0);
    ASSERT_EQ(schedule(), config_crash::small_schedule());
  }

  // Beside the configuration folder, so that nothing written there is counted.
  fs::path dir() const { return root_.path() / "config"; }
  fs::path file() const { return dir() / "schedule.yml"; }
  std::string errors() const { return test_support::read_file(root_.path() / "saver.err"); }

  ChildProcess start(long saves, const std::map<std::string, std::string>& extra = {}) {
    fs::remove(root_.path() / "saver.err");
    auto env = test_support::current_environment();
    for (const auto& [name, value] : extra) env[name] = value;
    return ChildProcess::start_piped(
        {test_support::built_file(VORN_CONFIG_SAVER), dir().string(), std::to_string(saves)}, env,
        (root_.path() / "saver.err").string());
  }
  // Runs the saver to its end: its exit status.
  int save(long saves, const std::map<std::string, std::string>& extra = {}) {
    auto saver = start(saves, extra);
    auto status = saver.wait_for_exit(kPatience);
    return status ? *status : -1;
  }

  // The schedule the file holds; a file that is missing or cannot be read fails the test.
  WeeklySchedule schedule() {
    EXPECT_TRUE(fs::is_regular_file(file()));
    if (!fs::is_regular_file(file())) return config::schedule::empty_weekly_schedule();
    auto loaded = all_configs::load_config<WeeklySchedule>("schedule", context_);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? loaded->value : config::schedule::empty_weekly_schedule();
  }
  static bool whole(const WeeklySchedule& value) {
    return value == config_crash::small_schedule() || value == config_crash::large_schedule();
  }
  mode_t mode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Our temporary files beside the configuration files.
  int leftovers() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".tmp")) ++n;
    }
    return n;
  }

  test_support::TempDir root_;
  platform::MemorySecretStore secrets_;
  all_configs::Context context_;
};

TEST_F(ConfigCrash, AKillAtAnyPointLeavesTheOldOrTheNewFileWhole) {
  auto random = test_support::crash_random();
  const test_support::KillBudget budget(250);

  // Kill points spread over a few saves, however fast this machine saves now.
  auto saver = start(20);
  ASSERT_EQ(saver.read_line(kPatience), "ready");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(saver.wait_for_exit(kPatience), 0) << errors();
  const auto per_save = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - began) /
                        20;
  auto spread = std::max(std::chrono::microseconds(1000), 2 * per_save);

  int small = 0, large = 0, left_one = 0, left_after_save = 0;
  int kill = 0;
  for (; budget.more(kill); ++kill) {
    // A machine that got busier since the measure saves slower: while no kill has landed
    // after the rename, the kills spread wider.
    if (kill > 0 && kill % 25 == 0 && large == 0) spread *= 2;
    const int before = leftovers();
    auto child = start(0);
    ASSERT_EQ(child.read_line(kPatience), "ready") << errors();
    // The kill lands a random time after "ready": the moment is what varies, no event
    // can choose it.
    std::this_thread::sleep_for(test_support::random_delay(random, spread));
    ASSERT_EQ(child.kill(), 128 + SIGKILL) << errors();

    const auto value = schedule();
    ASSERT_TRUE(whole(value)) << "after kill " << kill;
    (value == config_crash::small_schedule() ? small : large)++;
    ASSERT_EQ(mode(), kMode) << "after kill " << kill;
    if (leftovers() > before) {
      ++left_one;
      ASSERT_EQ(save(1), 0) << errors();
      if (leftovers() > 0) ++left_after_save;
      // The next start removes what the killed save left.
      ASSERT_EQ(leftovers(), 0) << "after kill " << kill;
    }
  }
  std::printf(
      "%d kills (spread %lld us): %d left the small schedule, %d the large one; %d left a "
      "temporary file, %d of them still there after the next save (%d now)\n",
      kill, static_cast<long long>(spread.count()), small, large, left_one, left_after_save,
      leftovers());
  RecordProperty("kills", kill);
  RecordProperty("temporary_files_left", left_one);
  // Even a loaded machine gets through a few dozen in its time.
  EXPECT_GE(kill, std::min(budget.kills(), 25));
  // Both schedules were seen: the kills did land on both sides of the rename.
  if (kill >= 100) {
    EXPECT_GT(small, 0);
    EXPECT_GT(large, 0);
  }
}

TEST_F(ConfigCrash, AFailingWriteFsyncOrRenameIsReportedAndLeavesTheFileWhole) {
  int injected = 0;
  for (const std::string call : {"write", "fsync", "rename"}) {
    for (const std::string error : {"ENOSPC", "EIO"}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(call + " " + std::to_string(nth) + " " + error);
        ASSERT_LT(nth, 20) << "the failure never stopped firing";
        const auto before = schedule();
        const int status = save(1, {{"LD_PRELOAD", test_support::built_file(VORN_FAIL_NTH)},
                                    {"VORN_FAIL_CALL", call},
                                    {"VORN_FAIL_NTH", std::to_string(nth)},
                                    {"VORN_FAIL_ERRNO", error},
                                    {"VORN_FAIL_UNDER", fs::canonical(dir()).string()}});
        const std::string said = errors();
        const bool fired = said.find("fail_nth: " + call) != std::string::npos;
        const auto after = schedule();
        EXPECT_TRUE(whole(after));
        EXPECT_EQ(mode(), kMode);
        EXPECT_EQ(leftovers(), 0);
        if (!fired) {
          // Past the last such call of a save: the save went through.
          EXPECT_EQ(status, 0) << said;
          EXPECT_NE(after, before);
          break;
        }
        ++injected;
        EXPECT_EQ(status, 1) << "a failed " << call << " was reported as a saved file: " << said;
        // The next save, with nothing failing, goes through and leaves nothing behind.
        EXPECT_EQ(save(1), 0) << errors();
        EXPECT_EQ(leftovers(), 0);
      }
    }
  }
  std::printf("%d failures injected\n", injected);
  RecordProperty("failures_injected", injected);
}

}  // namespace

// The tray's menu and its event handler, driven through a recording tray shell.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tray_fixture.h"

namespace vorn_desktop::ui {
namespace {

using testing::TrayFixture;
using namespace std::chrono_literals;

// "item id title", "---" for a separator, "[title" ... "]" around a submenu.
void describe(const std::vector<MenuEntry>& entries, std::vector<std::string>& out) {
  // Walks the tree depth first, so a submenu's children appear between its "[title" and "]" lines
  // in menu order.
  for (const MenuEntry& e : entries) {
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        out.push_back("---");
        break;
      case MenuEntry::Kind::Submenu:
        out.push_back("[" + e.title);
        describe(e.children, out);
        out.push_back("]");
        break;
      case MenuEntry::Kind::Item:
        out.push_back(e.id + " " + e.title + (e.checkable ? " (check)" : ""));
        // Every item of a freshly built menu must start enabled and unticked, checkable ones
        // included.
        EXPECT_TRUE(e.enabled) << e.id;
        EXPECT_FALSE(e.checked) << e.id;
        break;
    }
  }
}

// Reads the modification time of schedule.yml in the fixture's config folder. It gives nullopt
// when the time cannot be read, so a file that never existed still compares equal before and
// after.
std::optional<std::filesystem::file_time_type> all_configs_time(TrayFixture& tray) {
  std::error_code error;
  auto time = std::filesystem::last_write_time(tray.config_dir() / "schedule.yml", error);
  if (error) return std::nullopt;
  return time;
}

TEST(TrayMenu, FullMenuInOrder) {
  std::vector<std::string> lines;
  describe(build_full_tray_menu(), lines);
  // "open_config" appears twice, once inside Schedule and once at the top level, so one id can
  // stand for two items.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "about About",
                       "---",
                       "open_logs Open Logs",
                       "---",
                       "[Schedule",
                       "always Always",
                       "after_hours After Hours",
                       "nightly Nightly",
                       "---",
                       "work_hours Work Hours (8AM - 5PM) (check)",
                       "after_work After Work (5PM - Midnight) (check)",
                       "nightly_hours Nightly (Midnight - 8AM) (check)",
                       "weekends Weekends (check)",
                       "---",
                       "open_config Open Config",
                       "]",
                       "[Pause",
                       "pause_0 Pause for 30m",
                       "pause_1 Pause for 4hr",
                       "pause_2 Pause for 8hr",
                       "pause_3 Pause indefinitely",
                       "---",
                       "resume Resume",
                       "]",
                       "---",
                       "open_config Configuration",
                       "---",
                       "quit Quit",
                   }));
}

TEST(TrayMenu, PauseItemTitles) {
  struct Case {
    std::optional<PauseDuration> duration;
    const char* title;
  };
  // Durations under an hour are shown in whole minutes and longer ones in whole hours, rounded
  // down: 5400s gives "1hr", 3599s gives "59m" and 59s gives "0m".
  for (const Case& c : std::vector<Case>{{1800s, "Pause for 30m"},
                                         {14400s, "Pause for 4hr"},
                                         {28800s, "Pause for 8hr"},
                                         {std::nullopt, "Pause indefinitely"},
                                         {3599s, "Pause for 59m"},
                                         {3600s, "Pause for 1hr"},
                                         {5400s, "Pause for 1hr"},
                                         {59s, "Pause for 0m"}}) {
    EXPECT_EQ(pause_item_title(c.duration), c.title);
  }
}

TEST(TrayMenu, FormatPauseDuration) {
  struct Case {
    std::optional<PauseDuration> duration;
    const char* text;
  };
  // Parts below a second are dropped: 1800s - 1ns gives 29m 59s. Hours do not wrap at a day, so
  // 100h stays "100h".
  for (const Case& c : std::vector<Case>{{1800s, "0h 30m 0s"},
                                         {28800s, "8h 0m 0s"},
                                         {1800s - 1ns, "0h 29m 59s"},
                                         {3661s, "1h 1m 1s"},
                                         {100h + 59s, "100h 0m 59s"},
                                         {PauseDuration::zero(), "0h 0m 0s"},
                                         {std::nullopt, "indefinitely"}}) {
    EXPECT_EQ(format_pause_duration(c.duration), c.text);
  }
}

TEST(TrayEvents, PauseItemsPauseAndResumeRestores) {
  struct Case {
    const char* id;
    const char* printed;
    const char* title;  // read on the real clock: a moment passes after the pause began
  };
  for (const Case& c : std::vector<Case>{
           {"pause_0", "Pausing operations for 0h 30m 0s\n", "Resume (Paused - 0h 29m 59s)"},
           {"pause_1", "Pausing operations for 4h 0m 0s\n", "Resume (Paused - 3h 59m 59s)"},
           {"pause_2", "Pausing operations for 8h 0m 0s\n", "Resume (Paused - 7h 59m 59s)"},
           {"pause_3", "Pausing operations for indefinitely\n",
            "Resume (Paused - indefinitely)"}}) {
    SCOPED_TRACE(c.id);
    // A new fixture for each case, so no pause, output or title carries over from the case before.
    TrayFixture tray(base::real_clock());
    EXPECT_EQ(tray.resume_title(), "Resume");
    tray.click(c.id);
    EXPECT_FALSE(tray.enabled());
    EXPECT_EQ(tray.out(), std::vector<std::string>{c.printed});
    EXPECT_EQ(tray.resume_title(), c.title);
    {
      // The state's lock is taken before the pause-duration cell's lock, and both are held while
      // the two fields are compared.
      auto held = tray.state()->mutex().lock_blocking();
      EXPECT_EQ(tray.state()->state().paused_until.has_value(), c.id != std::string("pause_3"));
      auto cell = tray.state()->state().pause_duration->mutex.lock_blocking();
      // c.id[6] is the digit after "pause_", so "pause_2" reads pause_durations[2]. The indefinite
      // entry has no value and is compared as zero.
      EXPECT_EQ(tray.state()->state().pause_duration->duration,
                pause_durations[c.id[6] - '0'].value_or(PauseDuration::zero()));
    }

    tray.click("resume");
    EXPECT_TRUE(tray.enabled());
    // The single line is still the one printed by the pause.
    EXPECT_EQ(tray.out().size(), 1u);  // Resume prints nothing
    EXPECT_EQ(tray.resume_title(), "Resume");
    auto held = tray.state()->mutex().lock_blocking();
    EXPECT_FALSE(tray.state()->state().paused_until);
    EXPECT_TRUE(tray.err().empty());
  }
}

// A resume with no pause in force still leaves the tray enabled and titled "Resume".
TEST(TrayEvents, ResumeWhenNotPausedKeepsRunning) {
  TrayFixture tray(base::real_clock());
  tray.click("resume");
  EXPECT_TRUE(tray.enabled());
  EXPECT_TRUE(tray.out().empty());
  EXPECT_EQ(tray.resume_title(), "Resume");
}

TEST(TrayEvents, IdsWithoutActionChangeNothing) {
  TrayFixture tray(base::real_clock());
  auto before = all_configs_time(tray);
  // Ids with no action: an index past the four pauses, a number too big for 64 bits, a missing
  // digit, a letter, a negative number, "about", an unknown id and an empty id.
  for (const char* id : {"pause_4", "pause_18446744073709551616", "pause_", "pause_x", "pause_-1",
                         "about", "no_such_item", ""}) {
    tray.click(id);
  }
  EXPECT_TRUE(tray.enabled());
  EXPECT_TRUE(tray.out().empty());
  EXPECT_TRUE(tray.err().empty());
  EXPECT_TRUE(tray.tray().changes().empty());
  EXPECT_EQ(tray.quits(), 0);
  EXPECT_TRUE(tray.opened().empty());
  // Unchanged when schedule.yml was not written, and also when it did not exist both times.
  EXPECT_EQ(all_configs_time(tray), before);
}

TEST(TrayEvents, IconClicksPrintOneLineEachAndDoubleClicksNothing) {
  TrayFixture tray(base::real_clock());
  // A double click prints nothing, unlike the left and right clicks that follow.
  tray.event(IconClick{IconClick::Button::Double, {1, 2}, {22, 22}});
  EXPECT_TRUE(tray.out().empty());
  tray.event(IconClick{IconClick::Button::Left, {10, 20.5}, {22, 22}});
  tray.event(IconClick{IconClick::Button::Right, {3, 4}, {24, 24}});
  // Coordinates and sizes are printed with one decimal even when whole, so 10 becomes "10.0".
  EXPECT_EQ(tray.out(),
            (std::vector<std::string>{
                "System tray received a left-click at Position { x: 10.0, y: 20.5 } with size "
                "Size { width: 22.0, height: 22.0 }\n",
                "System tray received a right-click at Position { x: 3.0, y: 4.0 } with size "
                "Size { width: 24.0, height: 24.0 }\n"}));
  EXPECT_TRUE(tray.enabled());
  EXPECT_TRUE(tray.tray().changes().empty());
}

TEST(TrayEvents, OpenLogsOpensTheLogsFolderAndReportsAFailedOpener) {
  TrayFixture tray(base::real_clock());
  tray.set_logs_dir(std::filesystem::path("/somewhere/logs"));
  tray.click("open_logs");
  EXPECT_EQ(tray.opened(), std::vector<std::filesystem::path>{"/somewhere/logs"});
  EXPECT_TRUE(tray.err().empty());

  // The opener cannot be started at all. The attempt still counts as opened, and only the error
  // line is added.
  tray.set_open_error(std::make_error_code(std::errc::no_such_file_or_directory));
  tray.click("open_logs");
  EXPECT_EQ(tray.err(),
            std::vector<std::string>{"Failed to open logs directory: No such file or directory\n"});

  // The opener starts and then fails: told of in the same words.
  tray.set_open_error({});
  // The opener's own failure text is passed through after the same prefix.
  tray.set_open_exit_failure("xdg-open exited with status 4");
  tray.click("open_logs");
  EXPECT_EQ(tray.err().back(), "Failed to open logs directory: xdg-open exited with status 4\n");

  tray.set_logs_dir(std::nullopt);  // the folder cannot be determined: nothing at all
  tray.click("open_logs");
  // Three attempts are recorded: the one that succeeded and the two that failed. The click with no
  // folder records nothing.
  EXPECT_EQ(tray.opened().size(), 3u);
  EXPECT_EQ(tray.err().size(), 2u);
  EXPECT_TRUE(tray.out().empty());
}

TEST(TrayEvents, ARefusedRetitleKeepsThePauseAndIsReported) {
  TrayFixture tray(base::real_clock());
  // With retitling refused, the pause must still take effect and the refusal goes to the error
  // output.
  tray.tray().fail_titles(true);
  tray.click("pause_3");
  EXPECT_FALSE(tray.enabled());
  EXPECT_EQ(tray.out(), std::vector<std::string>{"Pausing operations for indefinitely\n"});
  EXPECT_EQ(tray.err(), std::vector<std::string>{"retitle refused\n"});
  EXPECT_EQ(tray.resume_title(), "Resume");
  // The locks were let go: the next click is handled.
  tray.tray().fail_titles(false);
  tray.click("resume");
  EXPECT_TRUE(tray.enabled());
}

// Quit is passed on even while a pause holds the tray disabled.
TEST(TrayEvents, QuitIsHandedTheClickWhilePaused) {
  TrayFixture tray(base::real_clock());
  tray.click("pause_3");
  tray.click("quit");
  EXPECT_EQ(tray.quits(), 1);
}

// Quit in a child process: it ends with status 0 at once, and what was printed before
// (not yet flushed by anybody else) reaches the redirected standard output.
TEST(TrayEvents, QuitEndsTheProcessWithStatusZeroAfterFlushing) {
  test_support::TempDir temp;
  const auto out = temp.path() / "stdout.txt";
  // Flushed before forking, so that nothing in the parent's stdout buffer is copied into the child
  // and written a second time.
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _Exit skips the test framework's teardown and the exit handlers in the child. The statuses 3
    // and 4 tell apart the two ways the child can fail.
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
    // A pipe or a file is fully buffered: this stays in the buffer unless Quit flushes.
    std::fputs("before quit|", stdout);
    {
      TrayFixture tray(base::real_clock());
      // These replace the fixture's recording print and quit with the real ones, so the file gets
      // the real output and Quit really ends the process.
      tray.services().print = [](std::string_view text) { print_flushed(text); };
      tray.services().quit = [] { quit_process(); };
      tray.click("pause_0");
      std::fputs("unflushed|", stdout);
      tray.click("quit");
    }
    std::_Exit(4);  // Quit did not end the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // "unflushed|" reaching the file shows that Quit flushed stdout before the process ended.
  EXPECT_EQ(test_support::read_file(out),
            "before quit|Pausing operations for 0h 30m 0s\nunflushed|");
}

// The toolkit's thread only posts: the events are handled in the order posted, each to
// its end, on the queue's own thread.
TEST(TrayEvents, TheQueueHandlesEventsInTheOrderPosted) {
  TrayFixture tray(base::real_clock());
  {
    TrayEventQueue queue(tray.tray(), tray.state(), tray.schedule());
    // The second item, "resume", prints nothing. "work_hours" is a schedule option and prints its
    // title.
    for (const char* id : {"pause_0", "resume", "pause_2", "work_hours", "pause_3"}) {
      queue.post(MenuClick{id});
    }
    // Blocks until every posted event has been handled, so the checks below see all of them.
    queue.wait_idle();
    EXPECT_EQ(tray.out(), (std::vector<std::string>{
                              "Pausing operations for 0h 30m 0s\n",
                              "Pausing operations for 8h 0m 0s\n",
                              "Selected schedule option: Work Hours (8AM - 5PM)\n",
                              "Pausing operations for indefinitely\n",
                          }));
    EXPECT_EQ(tray.resume_title(), "Resume (Paused - indefinitely)");
    // Posted just before the queue is destroyed. The checks after the block show it was still
    // handled.
    queue.post(MenuClick{"resume"});
  }  // the queue ends after what was posted
  EXPECT_TRUE(tray.enabled());
  EXPECT_EQ(tray.resume_title(), "Resume");
}

// --- Timed pauses on virtual time ---

class TimedPause : public ::testing::Test {
 protected:
  // Moves time on once the pause's wait sleeps, then lets the waits that fell due run.
  void advance(base::Clock::Duration by) {
    // Advancing only once the wait is asleep: moving the clock before the wait had started would
    // leave its deadline measured from the new time.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(by);
  }
  // Waits until nothing sleeps on the clock any more and the waits that time released
  // have had their turn.
  bool settled() {
    // Fails if some wait keeps sleeping. Otherwise the timers released by the clock get their turn
    // before the test checks the tray.
    if (!clock.wait_for_sleepers_at_most(0)) return false;
    tray.settle_timers();
    return true;
  }

  // The clock is declared before the tray, so it is built first and outlives the fixture that
  // sleeps on it.
  base::VirtualClock clock;
  TrayFixture tray{clock};
};

TEST_F(TimedPause, EndsByItselfAtItsEnd) {
  tray.click("pause_0");
  EXPECT_EQ(tray.resume_title(), "Resume (Paused - 0h 30m 0s)");  // no time passed
  advance(30min - 1s);
  // After 30min - 1s, the pause's wait is still asleep with one second left, and the tray stays
  // disabled.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(tray.enabled());
  clock.advance(1s);
  // The final second reaches the end. The tray is re-enabled by the timer itself, so the test
  // waits for it instead of checking at once.
  EXPECT_TRUE(tray.wait_enabled(true));
  EXPECT_TRUE(settled());
  EXPECT_EQ(tray.resume_title(), "Resume");
  EXPECT_EQ(tray.out().size(), 1u);  // the end prints nothing
}

TEST_F(TimedPause, ALaterPauseReplacesTheEarlierEnd) {
  // The 8-hour wait is still pending when the 30-minute pause replaces it.
  tray.click("pause_2");  // 8 hours
  tray.click("pause_0");  // then 30 minutes
  advance(30min);
  EXPECT_TRUE(tray.wait_enabled(true));
  EXPECT_EQ(tray.resume_title(), "Resume");

  tray.click("pause_3");
  // This also passes the 8-hour end of the first pause. The indefinite pause that came later must
  // survive it.
  clock.advance(8h);
  EXPECT_TRUE(settled());
  EXPECT_FALSE(tray.enabled());
  EXPECT_EQ(tray.resume_title(), "Resume (Paused - indefinitely)");
}

TEST_F(TimedPause, AnEndAfterResumeAndAnIndefinitePauseDoesNothing) {
  tray.click("pause_0");
  // Ten minutes in, so the first pause's end is still 20 minutes away when resume and the
  // indefinite pause follow.
  advance(10min);
  tray.click("resume");
  tray.click("pause_3");
  ASSERT_TRUE(tray.wait_enabled(false));
  // This carries the clock past that old end. The indefinite pause is expected to survive it,
  // unchanged.
  clock.advance(30min);
  EXPECT_TRUE(settled());
  EXPECT_FALSE(tray.enabled());
  EXPECT_EQ(tray.resume_title(), "Resume (Paused - indefinitely)");
}

}  // namespace
}  // namespace vorn_desktop::ui

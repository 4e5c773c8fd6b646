// The Schedule submenu: presets, toggles, their flags, marks and printed lines, and the
// saved schedule in the store and in its file.
#include <gtest/gtest.h>

#include "base/log.h"
#include "test_support/file_wait.h"
#include "test_support/scoped_env.h"
#include "tray_fixture.h"

namespace vorn_desktop::ui {
namespace {

namespace schedule = config::schedule;
using schedule::WeeklySchedule;
using testing::FakeTray;
using testing::TrayFixture;

using Marks = std::array<bool, 4>;
// The order of the ids matches the index in Marks: Marks[i] is the toggle kToggleIds[i].
constexpr std::array<const char*, 4> kToggleIds = {"work_hours", "after_work", "nightly_hours",
                                                   "weekends"};

// `to_s` lets a range end at 23:59:59; for example, range(8, 0, 23, 59, 59) runs from 08:00:00 to
// 23:59:59.
schedule::TimeRange range(std::uint32_t from_h, std::uint32_t from_m, std::uint32_t to_h,
                          std::uint32_t to_m, std::uint32_t to_s = 0) {
  return {schedule::TimeOfDay::hms(from_h, from_m, 0), schedule::TimeOfDay::hms(to_h, to_m, to_s)};
}

// Monday to Friday `weekday`, Saturday and Sunday `weekend`.
WeeklySchedule week(std::vector<schedule::TimeRange> weekday,
                    std::vector<schedule::TimeRange> weekend) {
  // Days 0–4 each get a copy of `weekday`, and days 5 and 6 get `weekend`.
  std::array<schedule::DailySchedule, 7> days;
  for (int d = 0; d < 7; ++d) days[d].intervals = d < 5 ? weekday : weekend;
  return WeeklySchedule(days);
}

class ScheduleMenuTest : public ::testing::Test {
 protected:
  Marks marks() {
    Marks m{};
    // Reads the check marks shown in the fake tray's menu; tray.selected() reads the handler's
    // flags instead, and the two can differ.
    for (std::size_t i = 0; i < 4; ++i) m[i] = tray.tray().item(kToggleIds[i])->checked;
    return m;
  }
  // The schedule in the store's memory and in the file agree and equal `expected`.
  void expect_saved(const WeeklySchedule& expected) {
    EXPECT_EQ(tray.schedule_in_store(), expected);
    // Loads the file through the store's own context, so the schedule on disk is compared as well
    // as the one in memory.
    auto loaded =
        config::all_configs::load_config<WeeklySchedule>("schedule", tray.store().context());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value, expected);
  }
  // Counts every Info line, not only saves: opening the config logs one too.
  std::size_t saves() { return log.sink().messages(base::log::Level::Info).size(); }

  // Declared before `tray` so that the capture exists while the tray is built and outlives it.
  base::log::ScopedCapture log;
  // Before the store loads, the function saves the Work Hours preset into the config folder it is
  // given.
  TrayFixture tray{
      base::real_clock(), [](const std::filesystem::path& dir) {
        // A saved schedule equal to a toggle's preset gives no mark at start.
        ASSERT_TRUE(config::all_configs::save_config(
            "schedule", schedule::work_hours_schedule(),
            {[dir]() -> base::Result<std::filesystem::path, config::DirectoryError> { return dir; },
             nullptr}));
      }};
};

// Even though the saved schedule equals the Work Hours preset, every flag and mark starts false;
// option 2 is the third toggle.
TEST_F(ScheduleMenuTest, BuiltWithoutMarksWhateverIsSaved) {
  EXPECT_EQ(tray.schedule_in_store(), schedule::work_hours_schedule());
  EXPECT_EQ(tray.selected(), (Marks{false, false, false, false}));
  EXPECT_EQ(marks(), (Marks{false, false, false, false}));
  ScheduleMenu built = build_schedule_menu();
  EXPECT_EQ(built.submenu, build_schedule_submenu());
  EXPECT_EQ(built.options[2].id, "nightly_hours");
  EXPECT_EQ(built.open_config.title, "Open Config");
}

// Trace: Work Hours (8–17) plus After Work (17–23:59:59) gives weekdays 08:00–23:59:59, which is
// no preset, so every flag clears. Weekends then starts from nothing, and a second click on it
// removes its own range and leaves nothing.
TEST_F(ScheduleMenuTest, TogglesSaveTheUnionAndMarkWhatEqualsAPreset) {
  struct Step {
    const char* id;
    WeeklySchedule saved;
    Marks flags;
    const char* printed;
  };
  const std::vector<Step> steps = {
      // From four false flags, the first toggle saves its preset alone.
      {"work_hours",
       schedule::work_hours_schedule(),
       {true, false, false, false},
       "Selected schedule option: Work Hours (8AM - 5PM)\n"},
      // Touching ranges join; the union is no preset, so nothing is marked.
      {"after_work",
       week({range(8, 0, 23, 59, 59)}, {}),
       {false, false, false, false},
       "Selected schedule option: After Work (5PM - Midnight)\n"},
      // The flags were rewritten by the last save: only Weekends is set now.
      {"weekends",
       schedule::weekends_schedule(),
       {false, false, false, true},
       "Selected schedule option: Weekends\n"},
      // The only marked toggle clicked again: nothing is left, on any day.
      {"weekends",
       schedule::empty_weekly_schedule(),
       {false, false, false, false},
       "Selected schedule option: Weekends\n"},
  };
  // tray.out() keeps every line printed so far, so the expected lines build up one step at a time.
  std::vector<std::string> printed;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    tray.click(step.id);
    expect_saved(step.saved);
    EXPECT_EQ(tray.selected(), step.flags);
    EXPECT_EQ(marks(), step.flags);
    printed.push_back(step.printed);
    EXPECT_EQ(tray.out(), printed);
  }
  EXPECT_TRUE(tray.err().empty());
}

// Presets set the schedule and print nothing; Nightly equals a toggle's preset, so its flag (index
// 2) is set, yet the fake tray records no change.
TEST_F(ScheduleMenuTest, PresetsSaveWithoutMarksOrPrints) {
  const WeeklySchedule after_hours =
      week({range(0, 0, 8, 0), range(17, 0, 23, 59, 59)}, {range(0, 0, 23, 59, 59)});
  struct Step {
    const char* id;
    WeeklySchedule saved;
    Marks flags;
  };
  for (const Step& step : std::vector<Step>{
           {"always", WeeklySchedule(), {false, false, false, false}},
           {"after_hours", after_hours, {false, false, false, false}},
           {"nightly", schedule::nightly_hours_schedule(), {false, false, true, false}},
       }) {
    SCOPED_TRACE(step.id);
    tray.click(step.id);
    EXPECT_TRUE(schedule::same_weekly_schedule(tray.schedule_in_store(), step.saved));
    EXPECT_EQ(tray.selected(), step.flags);
  }
  EXPECT_TRUE(tray.out().empty());
  EXPECT_TRUE(tray.tray().changes().empty());

  // Nightly left the flag of its toggle set without a mark: the toggle clears it.
  tray.click("nightly_hours");
  // A toggle whose flag is set removes its own range; with no other flag set, the schedule is left
  // empty.
  expect_saved(schedule::empty_weekly_schedule());
  EXPECT_EQ(marks(), (Marks{false, false, false, false}));
  EXPECT_EQ(tray.out(),
            std::vector<std::string>{"Selected schedule option: Nightly (Midnight - 8AM)\n"});

  // After Always (flags false), a toggle starts from nothing again.
  tray.click("always");
  tray.click("work_hours");
  expect_saved(schedule::work_hours_schedule());
  EXPECT_EQ(marks(), (Marks{true, false, false, false}));
}

// Clicking the same preset twice writes the file twice: an unchanged schedule is not skipped.
TEST_F(ScheduleMenuTest, EveryClickOnAPresetWritesTheFileAgain) {
  const std::size_t before = saves();
  tray.click("nightly");
  tray.click("nightly");
  EXPECT_EQ(saves() - before, 2u);
  EXPECT_EQ(log.sink().messages(base::log::Level::Info).back(), "Saving schedule config");
}

// Ids must match exactly: a different case, a trailing space, an unknown pause id and the
// submenu's own id each change nothing.
TEST_F(ScheduleMenuTest, UnknownIdsChangeNothing) {
  const std::size_t before = saves();
  for (const char* id : {"Always", "work_hours ", "pause_x", "schedule"}) tray.click(id);
  EXPECT_EQ(saves(), before);
  EXPECT_EQ(tray.schedule_in_store(), schedule::work_hours_schedule());
  EXPECT_TRUE(tray.out().empty());
  EXPECT_TRUE(tray.tray().changes().empty());
}

TEST_F(ScheduleMenuTest, OpenConfigOpensTheScheduleFileAndChangesNothing) {
  // A recording opener first on PATH.
  test_support::TempDir bin;
  const auto record = bin.path() / "opened.txt";
  // The script writes its argument to a .part file and then renames it, so `record` appears only
  // once it is complete.
  test_support::write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                                        record.string() + ".part\" && mv \"" +
                                                        record.string() + ".part\" \"" +
                                                        record.string() + "\"\n");
  // owner_all makes the script executable, so it can be found and run through PATH.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  test_support::ScopedEnv env("PATH", bin.path().string() + ":/usr/bin:/bin");

  const std::size_t before = saves();
  tray.click("open_config");
  EXPECT_TRUE(test_support::wait_for_change_in(bin.path(),
                                               [&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(test_support::read_file(record), (tray.config_dir() / "schedule.yml").string());
  // This Info line is the opening message, not a save.
  EXPECT_EQ(saves(), before + 1);  // the store's own "Opening schedule config ..."
  EXPECT_EQ(log.sink().messages(base::log::Level::Info).back().rfind("Opening schedule config", 0),
            0u);
  EXPECT_EQ(tray.schedule_in_store(), schedule::work_hours_schedule());
  EXPECT_TRUE(tray.out().empty());
  EXPECT_TRUE(tray.tray().changes().empty());
}

// With the file unwritable, each click still changes the schedule in memory and logs one warning;
// Always clears the flags but leaves the Work Hours mark in place.
TEST_F(ScheduleMenuTest, AnUnwritableFileStillChangesTheSchedule) {
  tray.break_config_dir();
  tray.click("work_hours");
  tray.click("always");
  EXPECT_EQ(tray.schedule_in_store(), WeeklySchedule());
  EXPECT_EQ(tray.selected(), (Marks{false, false, false, false}));
  EXPECT_EQ(marks(), (Marks{true, false, false, false}));  // marks follow toggle clicks only
  EXPECT_EQ(tray.out(),
            std::vector<std::string>{"Selected schedule option: Work Hours (8AM - 5PM)\n"});
  const auto warnings = log.sink().messages(base::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.rfind("Error saving schedule config or getting modification time: ", 0), 0u);
  }
}

// The save and the flag change come first; the first mark update, on work_hours, is refused, so
// the click ends with that error and prints no selection line.
TEST_F(ScheduleMenuTest, ARefusedMarkEndsTheClickAfterTheSave) {
  tray.tray().fail_checks(true);
  tray.click("weekends");
  expect_saved(schedule::weekends_schedule());
  EXPECT_EQ(tray.selected(), (Marks{false, false, false, true}));
  EXPECT_TRUE(tray.out().empty());
  EXPECT_EQ(tray.err(), std::vector<std::string>{"check mark refused for work_hours\n"});
  // The locks were released: the next click goes through.
  tray.tray().fail_checks(false);
  tray.click("weekends");
  EXPECT_EQ(tray.out(), std::vector<std::string>{"Selected schedule option: Weekends\n"});
}

}  // namespace
}  // namespace vorn_desktop::ui

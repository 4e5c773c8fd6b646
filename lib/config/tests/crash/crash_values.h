// The two schedules the saver writes in turn, shared by the saver and its tests: one
// small, one of some tens of kilobytes, so that a kill can land inside the write.
#pragma once

#include "config/schedule.h"

namespace config_crash {

inline config::schedule::WeeklySchedule small_schedule() {
  return config::schedule::work_hours_schedule();
}

inline config::schedule::WeeklySchedule large_schedule() {
  std::array<config::schedule::DailySchedule, 7> days;
  for (auto& day : days) {
    for (int minute = 0; minute < 24 * 60; minute += 4) {
      const auto h = static_cast<std::uint32_t>(minute / 60);
      const auto m = static_cast<std::uint32_t>(minute % 60);
      day.intervals.push_back({config::schedule::TimeOfDay::hms(h, m, 0),
                               config::schedule::TimeOfDay::hms(h, m + 1, 30)});
    }
  }
  return config::schedule::WeeklySchedule(std::move(days));
}

}  // namespace config_crash

// A tray without a display: the real handlers with a recording tray shell, a worker
// record that no worker thread drives, a configuration store in a folder of its own and
// recorded output streams, opener and quit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/run_time.h"
#include "config/all_configs.h"
#include "fake_tray.h"
#include "platform/memory_secret_store.h"
#include "provider/worker/worker.h"
#include "test_support/temp_dir.h"
#include "ui/pause_menu.h"
#include "ui/schedule_menu.h"
#include "ui/tray.h"

namespace vorn_desktop::ui::testing {

namespace all_configs = config::all_configs;

class TrayFixture {
 public:
  // `clock` outlives the fixture; `before_load` runs once the configuration folder is
  // known, before the store loads it. The handlers change `shell` (which outlives the
  // fixture) when one is given, else the recording fake.
  explicit TrayFixture(base::Clock& clock,
                       const std::function<void(const std::filesystem::path&)>& before_load = {},
                       TrayHandle* shell = nullptr)
      : config_dir_(temp_.path() / "config"), shell_(shell != nullptr ? shell : &tray_) {
    std::filesystem::create_directories(config_dir_);
    if (before_load) before_load(config_dir_);
    all_configs::Context context;
    context.config_dir = [this]() -> base::Result<std::filesystem::path, config::DirectoryError> {
      std::lock_guard lock(mutex_);
      return config_dir_;
    };
    context.secrets = &secrets_;
    store_ = std::make_unique<all_configs::ConfigStore>(std::move(context));

    provider::worker::WorkerSettings settings;
    settings.clock = &clock;
    settings.config = store_.get();
    worker_.emplace(provider::worker::new_shared_worker(
        "vorn-desktop", provider::worker::default_worker_services(), settings));

    services_.clock = &clock;
    services_.config = store_.get();
    services_.print = [this](std::string_view text) { record(out_, text); };
    services_.print_error = [this](std::string_view text) { record(err_, text); };
    services_.logs_dir = [this]() -> base::Result<std::filesystem::path, config::DirectoryError> {
      std::lock_guard lock(mutex_);
      if (!logs_dir_) return config::DirectoryError::project_dir_error();
      return *logs_dir_;
    };
    services_.open = [this](const std::filesystem::path& path,
                            std::function<void(std::string_view)> failed) {
      std::optional<std::string> exit_failure;
      std::error_code error;
      {
        std::lock_guard lock(mutex_);
        opened_.push_back(path);
        exit_failure = open_exit_failure_;
        error = open_error_;
      }
      // As the reaping thread would tell of it, on a thread other than the handler's.
      if (!error && exit_failure) std::thread([&] { failed(*exit_failure); }).join();
      return error;
    };
    services_.quit = [this] {
      std::lock_guard lock(mutex_);
      ++quits_;
    };
    tray_.on_change([this] { note_event(); });
    state_ = std::make_shared<SharedTrayState>(*worker_, services_, *shell_, timers_.executor());
    schedule_ = std::make_shared<SharedScheduleMenu>();
    schedule_->menu = build_schedule_menu();
  }

  ~TrayFixture() { timers_.shutdown(); }

  // One click, handled to its end as the tray's event queue would.
  void click(const std::string& id) { run_tray_event(MenuClick{id}, *shell_, state_, schedule_); }
  void event(TrayEvent event) { run_tray_event(std::move(event), *shell_, state_, schedule_); }

  bool enabled() const { return worker_->lock_blocking()->enabled; }
  // Waits (bounded) until `enabled` reads `value`.
  // A pause's end sets the flag and retitles the tray with the worker's lock held, and
  // prints when it could not: it looks again at each change of the fake tray and each
  // printed line, and the look waits for the lock.
  bool wait_enabled(bool value) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(events_mutex_);
    for (;;) {
      const std::uint64_t seen = events_;
      lock.unlock();
      if (enabled() == value) return true;
      lock.lock();
      if (!events_changed_.wait_until(lock, deadline, [&] { return events_ != seen; })) {
        return false;
      }
    }
  }
  // Returns once the timers' thread has run everything posted to it before: the waits
  // that moving the clock released have had their turn.
  void settle_timers() {
    std::promise<void> reached;
    boost::asio::post(timers_.executor(), [&reached] { reached.set_value(); });
    reached.get_future().wait();
  }
  std::string resume_title() const { return tray_.item("resume")->title; }

  std::vector<std::string> out() const { return taken(out_); }
  std::vector<std::string> err() const { return taken(err_); }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int quits() const {
    std::lock_guard lock(mutex_);
    return quits_;
  }

  void set_logs_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    logs_dir_ = std::move(dir);
  }
  void set_open_error(std::error_code error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
  }
  // From now on the opener starts and then fails, as told by `why`.
  void set_open_exit_failure(std::optional<std::string> why) {
    std::lock_guard lock(mutex_);
    open_exit_failure_ = std::move(why);
  }
  // From now on the store's folder is one that cannot be made (its parent is a file).
  void break_config_dir() {
    std::lock_guard lock(mutex_);
    test_support::write_file(temp_.path() / "not-a-folder", "x");
    config_dir_ = temp_.path() / "not-a-folder" / "config";
  }

  const std::filesystem::path& config_dir() const { return config_dir_; }
  all_configs::ConfigStore& store() { return *store_; }
  config::schedule::WeeklySchedule schedule_in_store() {
    return store_->lock_blocking()->schedule.value;
  }
  std::array<bool, 4> selected() { return schedule_->menu.selected; }
  FakeTray& tray() { return tray_; }
  TrayServices& services() { return services_; }
  std::shared_ptr<SharedTrayState> state() { return state_; }
  std::shared_ptr<SharedScheduleMenu> schedule() { return schedule_; }

 private:
  void record(std::vector<std::string>& lines, std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      lines.emplace_back(text);
    }
    note_event();
  }
  void note_event() {
    {
      std::lock_guard lock(events_mutex_);
      ++events_;
    }
    events_changed_.notify_all();
  }
  std::vector<std::string> taken(const std::vector<std::string>& lines) const {
    std::lock_guard lock(mutex_);
    return lines;
  }

  test_support::TempDir temp_;
  mutable std::mutex mutex_;
  // Tray changes and printed lines, counted for wait_enabled.
  mutable std::mutex events_mutex_;
  mutable std::condition_variable events_changed_;
  std::uint64_t events_ = 0;
  std::filesystem::path config_dir_;
  platform::MemorySecretStore secrets_;
  std::unique_ptr<all_configs::ConfigStore> store_;
  std::optional<provider::worker::SharedWorker> worker_;
  FakeTray tray_{build_full_tray_menu()};
  TrayHandle* shell_;
  TrayServices services_;
  std::vector<std::string> out_, err_;
  std::vector<std::filesystem::path> opened_;
  std::optional<std::filesystem::path> logs_dir_ = std::filesystem::path("/home/user/logs");
  std::error_code open_error_;
  std::optional<std::string> open_exit_failure_;
  int quits_ = 0;
  // Shut down first (declared last): the waits of timed pauses reach everything above.
  base::RunTime timers_{1};
  std::shared_ptr<SharedTrayState> state_;
  std::shared_ptr<SharedScheduleMenu> schedule_;
};

}  // namespace vorn_desktop::ui::testing

// The process-wide store's reload as the worker drives it: a poll calls
// reload_without_waiting, the look it may start runs on a pool, and the kernel's notices
// are read on the poll's own thread (an io_context that the test polls). The kernel
// queues a notice within the call that causes it, so each poll here sees every change
// made before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <time.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/blocking_job.h"
#include "base/clock.h"
#include "config/all_configs.h"
#include "platform/memory_secret_store.h"
#include "platform/read_file.h"
#include "test_support/log_wait.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "yaml_forms.h"

namespace {

namespace fs = std::filesystem;
using namespace config;
using namespace config::all_configs;
using schedule::WeeklySchedule;
using test_support::write_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The file's text of a schedule, as the store writes it.
std::string text_of(const WeeklySchedule& schedule) {
  return yaml::Form<WeeklySchedule>::write(schedule).value();
}

const std::string kWorkHours = text_of(schedule::work_hours_schedule());
const std::string kWeekends = text_of(schedule::weekends_schedule());

// The real watch, with the number of set-ups counted: every look begins with one, so it
// counts the looks; and a set-up that fails from the `fail_from`-th on, as where the
// kernel's limit on watches has been reached.
class CountingWatch final : public platform::PathWatch {
 public:
  CountingWatch(std::unique_ptr<platform::PathWatch> real, int& set_ups, int fail_from)
      : real_(std::move(real)), set_ups_(set_ups), fail_from_(fail_from) {}
  int descriptor() const override { return real_->descriptor(); }
  base::Result<void, platform::WatchError> watch(const std::vector<fs::path>& paths) override {
    if (++set_ups_ >= fail_from_) {
      return platform::WatchError(
          "the limit on inotify watches (fs.inotify.max_user_watches) is reached");
    }
    return real_->watch(paths);
  }
  bool take_changes() override { return real_->take_changes(); }

 private:
  std::unique_ptr<platform::PathWatch> real_;
  int& set_ups_;
  const int fail_from_;
};

class WatchedStore : public testing::Test {
 protected:
  WatchedStore() {
    fs::create_directories(dir_);
    write_file(file(), kWorkHours);
    context_.config_dir = [this]() -> base::Result<fs::path, config::DirectoryError> {
      return dir_;
    };
    context_.secrets = &secrets_;
    context_.clock = &clock_;
    // The machine's zone is not this test's: only the zone's test gives one.
    context_.zone_file = std::nullopt;
    context_.read_zone = nullptr;
    context_.retry = std::make_shared<SecretRetry>(SecretRetrySettings{}, &clock_);
    context_.path_watch =
        [this]() -> base::Result<std::unique_ptr<platform::PathWatch>, platform::WatchError> {
      if (no_instance_) {
        return platform::WatchError(
            "the limit on inotify instances (fs.inotify.max_user_instances) or on open files "
            "is reached");
      }
      auto made = platform::make_path_watch();
      if (!made) return made.error();
      return std::unique_ptr<platform::PathWatch>(
          std::make_unique<CountingWatch>(std::move(*made), set_ups_, fail_from_));
    };
  }
  ~WatchedStore() override {
    EXPECT_TRUE(
        base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }

  void start() {
    store_.emplace(context_);
    log_.sink().clear();
  }

  fs::path file() const { return dir_ / "schedule.yml"; }

  // The folder made again with the two other files as they were.
  void fill_folder() {
    fs::create_directories(dir_);
    write_file(dir_ / "credentials.yml", "---\nemail: \"\"\npassword: \"\"\n");
    write_file(dir_ / "docker_registry_auth.yml", "---\nNone\n");
  }

  // The file's time one second later than any it had before: a change the reload reads.
  void later(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++moved_));
  }
  void write_later(const fs::path& path, const std::string& text) {
    write_file(path, text);
    later(path);
  }
  // Removed, and the look that calls for made and put in force.
  void remove_and_look(const fs::path& path) {
    fs::remove_all(path);
    poll();
    poll();
  }

  // One poll of the worker: the notices that have come are read on its thread, then the
  // reload runs; the look it may start is let end, as the worker's pool ends it while
  // the worker waits for its next poll.
  void poll() {
    events_.poll();
    {
      auto configs = store_->lock_blocking();
      store_->reload_without_waiting(configs, pool_, events_.get_executor());
    }
    ASSERT_TRUE(
        base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }

  WeeklySchedule schedule() {
    auto configs = store_->lock_blocking();
    return configs->schedule.value;
  }

  // A change takes effect at the next poll but one: the first makes the look, the second
  // puts what it read in force.
  WeeklySchedule after_two_polls() {
    poll();
    poll();
    return schedule();
  }

  std::vector<std::string> warnings() const { return log_.sink().messages(base::log::Level::Warn); }

  test_support::TempDir temp_;
  const fs::path dir_ = temp_.path() / "Vorn Compute" / "config";
  platform::MemorySecretStore secrets_;
  base::VirtualClock clock_;
  Context context_;
  int set_ups_ = 0;
  int fail_from_ = 1 << 30;
  bool no_instance_ = false;
  int moved_ = 0;
  mutable test_support::ScopedWaitingCapture log_;
  boost::asio::thread_pool pool_{1};
  boost::asio::io_context events_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      events_.get_executor()};
  std::optional<ConfigStore> store_;
};

// Each way of changing the schedule takes effect at the next poll, whatever the folder
// went through before; a poll that no notice preceded makes no look at all.
TEST_F(WatchedStore, EveryWayOfChangingAFileTakesEffectAndOtherPollsLookAtNothing) {
  const fs::path above = temp_.path() / "Vorn Compute";
  const fs::path elsewhere = temp_.path() / "dotfiles";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"written in place", [&](const std::string& text) { write_later(file(), text); }},
      {"replaced by a rename (an editor's save)",
       [&](const std::string& text) {
         write_later(dir_ / ".schedule.yml.tmp", text);
         fs::rename(dir_ / ".schedule.yml.tmp", file());
       }},
      {"removed, then written again",
       [&](const std::string& text) {
         remove_and_look(file());
         EXPECT_THAT(warnings(), ElementsAre("Error checking schedule config metadata: No such "
                                             "file or directory"));
         write_later(file(), text);
       }},
      {"its folder replaced by a rename",
       [&](const std::string& text) {
         fs::copy(dir_, above / "config.new", fs::copy_options::recursive);
         write_later(above / "config.new" / "schedule.yml", text);
         fs::rename(dir_, above / "config.old");
         fs::rename(above / "config.new", dir_);
       }},
      {"its folder removed, then made again",
       [&](const std::string& text) {
         remove_and_look(dir_);
         fill_folder();
         write_later(file(), text);
       }},
      {"the folders removed, then made after start, the files last",
       [&](const std::string& text) {
         remove_and_look(above);
         fs::create_directories(dir_);
         poll();
         fill_folder();
         write_later(file(), text);
       }},
      {"a link's target written",
       [&](const std::string& text) {
         fs::create_directories(elsewhere);
         write_file(elsewhere / "schedule.yml", text_of(schedule()));
         fs::remove(file());
         fs::create_symlink(elsewhere / "schedule.yml", file());
         poll();
         poll();
         write_later(elsewhere / "schedule.yml", text);
       }},
  };
  start();
  poll();  // the first look, which sets the watch up
  bool weekends = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.sink().clear();
    weekends = !weekends;
    c.change(weekends ? kWeekends : kWorkHours);
    EXPECT_EQ(after_two_polls(),
              weekends ? schedule::weekends_schedule() : schedule::work_hours_schedule());

    // Until something changes again, the polls look at nothing.
    const int looks = set_ups_;
    for (int i = 0; i < 10; ++i) poll();
    EXPECT_EQ(set_ups_, looks) << "a poll without a notice made a look";
    fs::remove_all(above / "config.old");
  }
}

// The local time zone is read when the store is made and again by the look that a change
// of its file calls for, which puts it in force for the schedule's test; a poll without a
// notice reads it not. The file changes as the machine's does: replaced by a rename, made
// a link to another zone's file (a zone chosen), that file replaced (the zones' data
// updated).
TEST_F(WatchedStore, AChangeOfTheTimeZoneTakesEffectAndOtherPollsReadNone) {
  const fs::path etc = temp_.path() / "etc";
  const fs::path zones = temp_.path() / "zoneinfo";
  fs::create_directories(etc);
  fs::create_directories(zones);
  // A zone's file holds a POSIX rule here, which the reading puts in force through TZ, as
  // the C library puts the machine's in force from its file.
  struct ZoneBack {
    ~ZoneBack() { ::tzset(); }
  } back;
  test_support::ScopedEnv tz;
  int reads = 0;
  context_.zone_file = etc / "localtime";
  context_.read_zone = [&] {
    ++reads;
    auto rule = platform::read_file_start(etc / "localtime", 64);
    tz.set("TZ", rule ? *rule : "UTC0");
    ::tzset();
  };
  // The virtual clock's Monday 00:00 UTC is 09:00 nine hours east: within work hours.
  const std::string utc = "UTC0";
  const std::string east = "UTC-9";
  // As a zone's tools change it: a new file made beside the old one and renamed over it.
  auto put = [](const fs::path& path, const std::string& rule) {
    write_file(path.string() + ".new", rule);
    fs::rename(path.string() + ".new", path);
  };
  auto link = [](const fs::path& path, const fs::path& target) {
    fs::create_symlink(target, path.string() + ".new");
    fs::rename(path.string() + ".new", path);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool active;
  };
  const std::vector<Case> cases = {
      {"the file replaced", [&] { put(etc / "localtime", east); }, true},
      {"made a link to another zone's file",
       [&] {
         write_file(zones / "west", utc);
         link(etc / "localtime", zones / "west");
       },
       false},
      {"the zone's file replaced", [&] { put(zones / "west", east); }, true},
  };
  write_file(etc / "localtime", utc);
  start();
  EXPECT_EQ(reads, 1) << "the store was made without reading the zone";
  EXPECT_FALSE(schedule::is_active_now(schedule::work_hours_schedule(), clock_));
  poll();  // the first look, which sets the watch up
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = reads;
    c.change();
    poll();
    poll();
    EXPECT_GT(reads, before) << "the change called for no reading";
    EXPECT_EQ(schedule::is_active_now(schedule::work_hours_schedule(), clock_), c.active);

    const int read = reads;
    for (int i = 0; i < 10; ++i) poll();
    EXPECT_EQ(reads, read) << "a poll without a notice read the zone";
  }
  store_.reset();
}

// A file changed after the store's load and before the first poll: the watch did not
// exist yet, and the look that follows its set-up sees the change.
TEST_F(WatchedStore, TheLookAfterTheSetUpSeesChangesFromBeforeTheWatch) {
  start();
  write_later(file(), kWeekends);
  EXPECT_EQ(after_two_polls(), schedule::weekends_schedule());
  EXPECT_EQ(set_ups_, 1);
}

// The tray's own save tells too: the look it calls for finds the file as the save left it
// and reads nothing.
TEST_F(WatchedStore, TheStoresOwnSaveIsNotReadBack) {
  start();
  poll();
  {
    auto configs = store_->lock_blocking();
    set_config(configs->schedule, schedule::weekends_schedule(), context_);
  }
  log_.sink().clear();
  EXPECT_EQ(after_two_polls(), schedule::weekends_schedule());
  EXPECT_THAT(log_.sink().messages(base::log::Level::Info), IsEmpty());
}

// A password the secret store owes is asked for again once the store's retry is due,
// without any notice; not before.
TEST_F(WatchedStore, AnOwedPasswordCallsForALookWhenTheStoreIsDue) {
  write_file(dir_ / "credentials.yml", "email: me@example.com\npassword: \"\"\n");
  secrets_.fail_with(platform::SecretStoreError(platform::SecretStoreError::Kind::NoAnswer,
                                                "the secret store helper did not answer"));
  start();
  poll();
  poll();
  const int calls = secrets_.calls();
  const int looks = set_ups_;
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_EQ(secrets_.calls(), calls);
  EXPECT_EQ(set_ups_, looks);

  secrets_.fail_with(std::nullopt);
  ASSERT_TRUE(secrets_.store("credentials", "pw"));
  clock_.advance(std::chrono::seconds(10));
  poll();
  poll();
  auto configs = store_->lock_blocking();
  EXPECT_EQ(configs->credentials.value.password, "pw");
  EXPECT_FALSE(configs->credentials.owed);
}

// A password written in the file that the store refused to take is offered to it again
// once its retry is due, without any notice; not before.
TEST_F(WatchedStore, AFilesPasswordTheStoreRefusedCallsForALookWhenTheStoreIsDue) {
  write_file(dir_ / "credentials.yml", "email: me@example.com\npassword: typed-in\n");
  secrets_.fail_with(platform::SecretStoreError(platform::SecretStoreError::Kind::Failed,
                                                "Cannot create an item in a locked collection"));
  start();
  poll();
  poll();
  {
    auto configs = store_->lock_blocking();
    ASSERT_TRUE(configs->credentials.password_in_file);
    EXPECT_EQ(configs->credentials.value.password, "typed-in");
  }
  const int calls = secrets_.calls();
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_EQ(secrets_.calls(), calls);

  secrets_.fail_with(std::nullopt);
  clock_.advance(std::chrono::seconds(10));
  poll();
  poll();
  auto configs = store_->lock_blocking();
  EXPECT_FALSE(configs->credentials.password_in_file) << "the store was not asked again";
  EXPECT_EQ(configs->credentials.value.password, "typed-in");
  EXPECT_EQ(secrets_.peek("credentials"), "typed-in");
}

// Where no notice can be had, the files are looked at as before, but at most once per
// interval (a second), and one WARN says why.
TEST_F(WatchedStore, WithoutNoticesTheFilesAreLookedAtOnceAnInterval) {
  struct Case {
    const char* what;
    bool no_instance;
    int fail_from;
    const char* why;
  };
  const Case cases[] = {
      {"no inotify instance", true, 1, "the limit on inotify instances"},
      {"the watch cannot be set", false, 1, "the limit on inotify watches"},
      {"the watch cannot be set again, once the folder was replaced", false, 2,
       "the limit on inotify watches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    no_instance_ = c.no_instance;
    fail_from_ = c.fail_from;
    set_ups_ = 0;
    write_file(file(), kWorkHours);
    start();
    poll();
    if (c.fail_from > 1) {
      fs::rename(dir_, dir_.string() + ".old");
      fill_folder();
      write_file(file(), kWorkHours);
      fs::remove_all(dir_.string() + ".old");
      poll();
    }
    poll();
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_THAT(warnings()[0], HasSubstr(c.why));
    EXPECT_THAT(warnings()[0], HasSubstr("their times are looked at every 1000 ms instead"));

    write_later(file(), kWeekends);
    clock_.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(after_two_polls(), schedule::work_hours_schedule()) << "looked within the second";
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(after_two_polls(), schedule::weekends_schedule());
    clock_.advance(std::chrono::seconds(5));
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_EQ(warnings().size(), 1u) << "the fall-back is told of once";
    store_.reset();
  }
}

}  // namespace

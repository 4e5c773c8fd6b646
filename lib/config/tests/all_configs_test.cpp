#include "config/all_configs.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/blocking_job.h"
#include "base/log.h"
#include "base/quoted.h"
#include "platform/memory_secret_store.h"
#include "test_support/log_wait.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace config;
using namespace config::all_configs;
using schedule::WeeklySchedule;
using test_support::read_file;
using test_support::write_file;
using testing::ElementsAre;
using testing::HasSubstr;

const std::string kDefaultCredentials = "---\nemail: \"\"\npassword: \"\"\n";
const std::string kDefaultRegistryAuth = "---\nNone\n";

std::string default_schedule_text() {
  std::string text = "---\nweekdays:\n";
  for (int i = 0; i < 7; ++i) {
    text += "  - intervals:\n      - from: \"00:00:00\"\n        to: \"23:59:59\"\n";
  }
  return text;
}

const std::string kWorkHoursText =
    "weekdays:\n"
    "  - intervals: [{from: '08:00', to: '17:00'}]\n"
    "  - intervals: [{from: '08:00', to: '17:00'}]\n"
    "  - intervals: [{from: '08:00', to: '17:00'}]\n"
    "  - intervals: [{from: '08:00', to: '17:00'}]\n"
    "  - intervals: [{from: '08:00', to: '17:00'}]\n"
    "  - intervals: []\n"
    "  - intervals: []\n";

class ConfigFiles : public testing::Test {
 protected:
  ConfigFiles() {
    context_.config_dir = [this]() -> base::Result<fs::path, config::DirectoryError> {
      return dir_;
    };
    context_.secrets = &secrets_;
  }

  fs::path file(const std::string& name) const { return dir_ / (name + ".yml"); }

  // Moves the file's time by `delta` from what it is now.
  void shift_time(const std::string& name, std::chrono::seconds delta) {
    fs::last_write_time(file(name), fs::last_write_time(file(name)) + delta);
  }

  std::vector<std::string> warnings() const { return log_.sink().messages(base::log::Level::Warn); }
  std::vector<std::string> infos() const { return log_.sink().messages(base::log::Level::Info); }

  // Leaves the three files in place and the log empty.
  AllConfigs started() {
    auto configs = load_all_configs(context_);
    log_.sink().clear();
    return configs;
  }

  test_support::TempDir temp_;
  fs::path dir_ = temp_.path() / "Vorn Compute" / "config";
  platform::MemorySecretStore secrets_;
  Context context_;
  mutable test_support::ScopedWaitingCapture log_;
};

TEST_F(ConfigFiles, FirstStartWritesTheThreeDefaultFiles) {
  auto configs = load_all_configs(context_);

  EXPECT_THAT(infos(),
              ElementsAre("Loading credentials config", "Loading docker_registry_auth config",
                          "Loading schedule config"));
  EXPECT_THAT(warnings(), ElementsAre());
  EXPECT_EQ(read_file(file("credentials")), kDefaultCredentials);
  EXPECT_EQ(read_file(file("docker_registry_auth")), kDefaultRegistryAuth);
  EXPECT_EQ(read_file(file("schedule")), default_schedule_text());

  EXPECT_EQ(configs.credentials.value, Credentials{});
  EXPECT_EQ(configs.credentials.name, "credentials");
  EXPECT_EQ(configs.docker_registry_auth.value, DockerRegistryAuth::none());
  EXPECT_EQ(configs.docker_registry_auth.name, "docker_registry_auth");
  EXPECT_EQ(configs.schedule.value, WeeklySchedule());
  EXPECT_EQ(configs.schedule.name, "schedule");
  EXPECT_EQ(configs.schedule.modified, fs::last_write_time(file("schedule")));
  EXPECT_EQ(secrets_.peek("credentials"), std::nullopt);

  // The files read back as what was written, and the log shows no save.
  log_.sink().clear();
  EXPECT_EQ(load_config<WeeklySchedule>("schedule", context_).value().value, WeeklySchedule());
  EXPECT_THAT(infos(), ElementsAre("Loading schedule config"));
}

TEST_F(ConfigFiles, ABrokenFileAtStartGivesTheDefaultAndStaysAsItIs) {
  fs::create_directories(dir_);
  write_file(file("schedule"), "weekdays: [\n");
  auto configs = load_all_configs(context_);

  EXPECT_THAT(warnings(),
              ElementsAre("Error loading schedule config, using default: Bad YAML data"));
  EXPECT_EQ(configs.schedule.value, WeeklySchedule());
  EXPECT_EQ(read_file(file("schedule")), "weekdays: [\n");

  // Its time is recorded, so an unchanged broken file is not read again.
  log_.sink().clear();
  reload_changed_configs(configs, context_);
  EXPECT_THAT(log_.sink().messages(), ElementsAre());
}

TEST_F(ConfigFiles, ABrokenFileWhileRunningKeepsTheLastGoodValue) {
  auto configs = started();
  write_file(file("schedule"), kWorkHoursText);
  shift_time("schedule", std::chrono::seconds(10));
  reload_changed_configs(configs, context_);
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule());

  write_file(file("schedule"), "weekdays: [[], [], []]\n");
  shift_time("schedule", std::chrono::seconds(20));
  log_.sink().clear();
  reload_changed_configs(configs, context_);
  EXPECT_THAT(warnings(), ElementsAre("Error loading schedule config: Bad YAML data"));
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule());
  EXPECT_EQ(read_file(file("schedule")), "weekdays: [[], [], []]\n");

  log_.sink().clear();
  reload_changed_configs(configs, context_);
  EXPECT_THAT(log_.sink().messages(), ElementsAre()) << "an unchanged broken file is left alone";

  write_file(file("schedule"), kWorkHoursText + "note: fixed\n");
  shift_time("schedule", std::chrono::seconds(30));
  reload_changed_configs(configs, context_);
  EXPECT_THAT(infos(), ElementsAre("Loading schedule config"));
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule());
}

TEST_F(ConfigFiles, ReloadsOnlyOnAStrictlyLaterTime) {
  auto configs = started();
  const auto recorded = *configs.schedule.modified;
  write_file(file("schedule"), kWorkHoursText);

  fs::last_write_time(file("schedule"), recorded);
  reload_changed_configs(configs, context_);
  EXPECT_EQ(configs.schedule.value, WeeklySchedule()) << "same time: not loaded";

  fs::last_write_time(file("schedule"), recorded - std::chrono::seconds(5));
  reload_changed_configs(configs, context_);
  EXPECT_EQ(configs.schedule.value, WeeklySchedule()) << "older time: not loaded";
  EXPECT_THAT(log_.sink().messages(), ElementsAre());

  fs::last_write_time(file("schedule"), recorded + std::chrono::nanoseconds(1));
  reload_changed_configs(configs, context_);
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule());
  EXPECT_EQ(configs.schedule.modified, recorded + std::chrono::nanoseconds(1));

  // A later time without a change of content is loaded again.
  log_.sink().clear();
  shift_time("schedule", std::chrono::seconds(1));
  reload_changed_configs(configs, context_);
  EXPECT_THAT(infos(), ElementsAre("Loading schedule config"));
}

TEST_F(ConfigFiles, ADeletedFileIsNotRecreated) {
  auto configs = started();
  configs.credentials.value.email = "kept@example.com";
  fs::remove(file("credentials"));
  reload_changed_configs(configs, context_);
  reload_changed_configs(configs, context_);
  EXPECT_THAT(warnings(),
              ElementsAre("Error checking credentials config metadata: No such file or directory",
                          "Error checking credentials config metadata: No such file or directory"));
  EXPECT_FALSE(fs::exists(file("credentials")));
  EXPECT_EQ(configs.credentials.value.email, "kept@example.com");
}

TEST_F(ConfigFiles, SetConfigSavesAndHandsBackThePreviousValue) {
  auto configs = started();
  auto previous = set_config(configs.schedule, schedule::work_hours_schedule(), context_);
  EXPECT_EQ(previous, WeeklySchedule());
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule());
  EXPECT_EQ(configs.schedule.modified, fs::last_write_time(file("schedule")));
  EXPECT_THAT(infos(), ElementsAre("Saving schedule config"));
  EXPECT_EQ(load_config<WeeklySchedule>("schedule", context_).value().value,
            schedule::work_hours_schedule());
}

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ConfigFiles, AFailedWriteKeepsTheValueAndTheOldFile) {
  auto configs = started();
  const auto recorded = configs.schedule.modified;
  // A file size limit makes the write of the new file fail part-way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  set_config(configs.schedule, schedule::work_hours_schedule(), context_);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);

  EXPECT_THAT(warnings(), ElementsAre("Error saving schedule config or getting modification time: "
                                      "Failed to write configuration file"));
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule());
  EXPECT_EQ(configs.schedule.modified, recorded);
  EXPECT_EQ(read_file(file("schedule")), default_schedule_text());
  EXPECT_THAT(folder_entries(dir_),
              ElementsAre("credentials.yml", "docker_registry_auth.yml", "schedule.yml"))
      << "no temporary file is left behind";

  reload_changed_configs(configs, context_);
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule()) << "the old file is not newer";
}

TEST_F(ConfigFiles, AFileThatCannotBeOpenedForWritingIsNotReplaced) {
  auto configs = started();
  const std::string before = read_file(file("schedule"));
  fs::permissions(file("schedule"), fs::perms::owner_read | fs::perms::group_read);

  auto save_as_unprivileged = [&] {
    // Root may write any file; the refusal is that of an ordinary user.
    if (::geteuid() == 0) {
      fs::permissions(temp_.path(), fs::perms::all);
      for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
        ::chown(entry.path().c_str(), 65534, 65534);
      }
      ::chown(temp_.path().c_str(), 65534, 65534);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    }
    auto saved = save_config("schedule", schedule::work_hours_schedule(), context_);
    bool refused =
        saved.has_error() && saved.error().display() == "Failed to open configuration file";
    std::_Exit(refused && read_file(file("schedule")) == before ? 0 : 1);
  };
  EXPECT_EXIT(save_as_unprivileged(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(file("schedule")), before);

  // A folder in the file's place cannot be opened for writing by anyone.
  fs::remove(file("docker_registry_auth"));
  fs::create_directory(file("docker_registry_auth"));
  set_config(configs.docker_registry_auth, DockerRegistryAuth::none(), context_);
  EXPECT_THAT(warnings(), ElementsAre("Error saving docker_registry_auth config or getting "
                                      "modification time: Failed to open configuration file"));
}

TEST_F(ConfigFiles, SavingKeepsTheModeAndReplacesALinksTarget) {
  auto configs = started();
  const fs::path elsewhere = temp_.path() / "dotfiles" / "my-schedule.yml";
  fs::create_directories(elsewhere.parent_path());
  write_file(elsewhere, kWorkHoursText);
  ::chmod(elsewhere.c_str(), 0640);
  fs::remove(file("schedule"));
  fs::create_symlink("../../dotfiles/my-schedule.yml", file("schedule"));

  set_config(configs.schedule, schedule::weekends_schedule(), context_);
  EXPECT_THAT(warnings(), ElementsAre());
  EXPECT_TRUE(fs::is_symlink(file("schedule")));
  EXPECT_EQ(load_config<WeeklySchedule>("schedule", context_).value().value,
            schedule::weekends_schedule());
  struct stat st;
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(folder_entries(elsewhere.parent_path()), ElementsAre("my-schedule.yml"));
}

TEST_F(ConfigFiles, PasswordsLiveInTheSecretStore) {
  auto configs = started();
  set_config(configs.credentials, Credentials{"me@example.com", "s3cret: yes"}, context_);
  EXPECT_EQ(read_file(file("credentials")), "---\nemail: me@example.com\npassword: \"\"\n");
  EXPECT_EQ(secrets_.peek("credentials"), "s3cret: yes");
  EXPECT_EQ(load_config<Credentials>("credentials", context_).value().value,
            (Credentials{"me@example.com", "s3cret: yes"}));

  set_config(configs.docker_registry_auth, DockerRegistryAuth{DockerCredentials{"bob", "pw"}},
             context_);
  EXPECT_EQ(read_file(file("docker_registry_auth")),
            "---\nCredentials:\n  username: bob\n  password: \"\"\n");
  EXPECT_EQ(load_config<DockerRegistryAuth>("docker_registry_auth", context_).value().value,
            (DockerRegistryAuth{DockerCredentials{"bob", "pw"}}));

  // Saving an empty password removes the stored one, so it does not come back.
  set_config(configs.credentials, Credentials{"me@example.com", ""}, context_);
  EXPECT_EQ(secrets_.peek("credentials"), std::nullopt);
  EXPECT_EQ(load_config<Credentials>("credentials", context_).value().value.password, "");
  set_config(configs.docker_registry_auth, DockerRegistryAuth::none(), context_);
  EXPECT_EQ(secrets_.peek("docker_registry_auth"), std::nullopt);
}

TEST_F(ConfigFiles, AHandWrittenPasswordMovesIntoTheSecretStore) {
  auto configs = started();
  write_file(file("credentials"), "email: me@example.com\npassword: typed-in\n");
  shift_time("credentials", std::chrono::seconds(10));
  reload_changed_configs(configs, context_);

  EXPECT_EQ(configs.credentials.value, (Credentials{"me@example.com", "typed-in"}));
  EXPECT_EQ(secrets_.peek("credentials"), "typed-in");
  EXPECT_EQ(read_file(file("credentials")), "---\nemail: me@example.com\npassword: \"\"\n");
  EXPECT_EQ(configs.credentials.modified, fs::last_write_time(file("credentials")));
  EXPECT_THAT(infos(), ElementsAre("Loading credentials config", "Saving credentials config"));
  EXPECT_THAT(warnings(), ElementsAre());
}

TEST_F(ConfigFiles, WithoutASecretStoreAHandWrittenPasswordStaysInTheFile) {
  secrets_.fail_with(
      platform::SecretStoreError(platform::SecretStoreError::Kind::Unavailable,
                                 "The name org.freedesktop.secrets was not provided"));
  auto configs = load_all_configs(context_);
  EXPECT_THAT(warnings(), ElementsAre()) << "the default files need no secret store";

  const std::string typed = "email: me@example.com\npassword: typed-in\n";
  write_file(file("credentials"), typed);
  shift_time("credentials", std::chrono::seconds(10));
  const auto time = fs::last_write_time(file("credentials"));
  reload_changed_configs(configs, context_);

  EXPECT_EQ(configs.credentials.value, (Credentials{"me@example.com", "typed-in"}));
  EXPECT_EQ(read_file(file("credentials")), typed);
  EXPECT_EQ(configs.credentials.modified, time);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("the credentials password stays in its configuration file"));

  // Nor is a password ever written into a file when it cannot be stored.
  log_.sink().clear();
  set_config(configs.credentials, Credentials{"me@example.com", "new"}, context_);
  EXPECT_THAT(warnings(), ElementsAre("Error saving credentials config or getting modification "
                                      "time: Failed to serialize configuration data into YAML"));
  EXPECT_EQ(read_file(file("credentials")), typed);
}

TEST_F(ConfigFiles, ASecretStoreThatRefusesFailsTheSaveAndOwesTheLookup) {
  auto configs = started();
  secrets_.fail_with(platform::SecretStoreError(platform::SecretStoreError::Kind::Failed,
                                                "Cannot create an item in a locked collection"));
  shift_time("credentials", std::chrono::seconds(10));
  reload_changed_configs(configs, context_);
  EXPECT_THAT(warnings(),
              ElementsAre("The secret store did not answer for the credentials password: Cannot "
                          "create an item in a locked collection; asking again in 10 s"));
  ASSERT_TRUE(configs.credentials.owed);
  EXPECT_TRUE(configs.credentials.owed->kept) << "the empty password in force stays";

  log_.sink().clear();
  set_config(configs.docker_registry_auth, DockerRegistryAuth{DockerCredentials{"bob", "pw"}},
             context_);
  EXPECT_THAT(warnings(), ElementsAre("Error saving docker_registry_auth config or getting "
                                      "modification time: Failed to serialize configuration data "
                                      "into YAML"));
  EXPECT_EQ(read_file(file("docker_registry_auth")), kDefaultRegistryAuth);
}

TEST_F(ConfigFiles, FilesThatCannotBeRead) {
  auto configs = started();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"not UTF-8", [&] { write_file(file("schedule"), "weekdays: \xff\n"); },
       "Failed to read configuration file"},
      {"a folder",
       [&] {
         fs::remove(file("schedule"));
         fs::create_directory(file("schedule"));
       },
       "Failed to read configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file("schedule"));
    c.make();
    auto loaded = load_config<WeeklySchedule>("schedule", context_);
    ASSERT_TRUE(loaded.has_error());
    EXPECT_EQ(loaded.error().display(), c.error);
  }
}

TEST_F(ConfigFiles, ABadConfigurationDirectory) {
  struct Case {
    const char* what;
    std::function<base::Result<fs::path, config::DirectoryError>()> dir;
    std::string error;
  };
  const Case cases[] = {
      {"no home folder", [] { return config::DirectoryError::project_dir_error(); },
       "Bad configuration directory: could not determine home directory path"},
      {"not UTF-8", [] { return fs::path("/tmp/caf\xe9/config"); },
       "Bad configuration directory: \"/tmp/caf\\xE9/config\" is not valid Unicode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    context_.config_dir = c.dir;
    log_.sink().clear();
    auto configs = load_all_configs(context_);
    EXPECT_THAT(warnings(),
                ElementsAre("Error loading credentials config, using default: " + c.error,
                            "Error loading docker_registry_auth config, using default: " + c.error,
                            "Error loading schedule config, using default: " + c.error));
    EXPECT_EQ(configs.schedule.value, WeeklySchedule());
    EXPECT_EQ(configs.schedule.modified, std::nullopt);
    EXPECT_EQ(config_file_path("schedule", context_).error().display(), c.error);
  }
}

TEST_F(ConfigFiles, OpenConfigFileStartsTheOpenerAndCreatesNothing) {
  test_support::TempDir bin;
  // An opener that reads no file of the test's folder once started, which the test
  // removes at its end while the opener may still run.
  fs::create_symlink("/bin/true", bin.path() / "xdg-open");
  test_support::ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  open_config_file("schedule", context_);
  EXPECT_THAT(infos(),
              ElementsAre("Opening schedule config \"" + file("schedule").string() + "\""));
  EXPECT_FALSE(fs::exists(file("schedule")));

  // An opener that starts and then fails is told of once it has been reaped.
  fs::remove(bin.path() / "xdg-open");
  fs::create_symlink("/bin/false", bin.path() / "xdg-open");
  log_.sink().clear();
  open_config_file("schedule", context_);
  EXPECT_TRUE(log_.sink().wait_for_text("Error opening schedule config: "));
  EXPECT_THAT(warnings(),
              ElementsAre("Error opening schedule config: xdg-open exited with status 1"));

  env.set("PATH", (bin.path() / "none").string());
  log_.sink().clear();
  open_config_file("schedule", context_);
  EXPECT_THAT(warnings(), ElementsAre("Error opening schedule config: No such file or directory"));

  context_.config_dir = [] { return config::DirectoryError::project_dir_error(); };
  log_.sink().clear();
  open_config_file("schedule", context_);
  EXPECT_THAT(log_.sink().messages(),
              ElementsAre("Error opening schedule config: Bad configuration directory: could not "
                          "determine home directory path"));
}

// The pid of a process that has ended.
pid_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::string temporary_of(const std::string& file, pid_t writer, int counter = 0) {
  return fmt::format(".{}.{:x}-{:x}-{}.tmp", file, 0x5eedu, static_cast<unsigned>(writer), counter);
}

// Saves cut short by a kill leave their temporary files; the next start removes those of
// processes that are gone, beside each file (beside a link's target too), and nothing else.
TEST_F(ConfigFiles, StartRemovesTheTemporaryFilesOfUnfinishedSaves) {
  started();
  const fs::path elsewhere = temp_.path() / "dotfiles";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "my-schedule.yml", kWorkHoursText);
  fs::remove(file("schedule"));
  fs::create_symlink("../../dotfiles/my-schedule.yml", file("schedule"));

  const pid_t gone = ended_pid();
  const std::vector<fs::path> ours = {
      dir_ / temporary_of("credentials.yml", gone),
      dir_ / temporary_of("docker_registry_auth.yml", gone, 17),
      dir_ / temporary_of("credentials.yml", ::getpid(), 3),
      elsewhere / temporary_of("my-schedule.yml", gone),
  };
  const std::vector<fs::path> foreign = {
      dir_ / ".credentials.yml.bak",
      dir_ / ".credentials.yml.tmp",
      dir_ / "credentials.yml.1-2-3.tmp",
      dir_ / temporary_of("notes.yml", gone),
      dir_ / temporary_of("schedule.yml", gone),  // the schedule's saves go beside its target
      dir_ / fmt::format(".credentials.yml.1-{:X}-3.tmp", static_cast<unsigned>(gone) | 0xa0),
      dir_ / fmt::format(".credentials.yml.1-{:x}-x.tmp", static_cast<unsigned>(gone)),
      dir_ / fmt::format(".credentials.yml.1-{:x}-3.tmp.keep", static_cast<unsigned>(gone)),
      elsewhere / temporary_of("my-schedule.yml", 1),  // a process that runs: a save under way
  };
  for (const auto& path : ours) write_file(path, "half a save");
  for (const auto& path : foreign) write_file(path, "the user's");
  const fs::path folder = dir_ / temporary_of("credentials.yml", gone, 9);
  fs::create_directory(folder);

  auto configs = load_all_configs(context_);
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : foreign) EXPECT_EQ(read_file(path), "the user's") << path;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(configs.schedule.value, schedule::work_hours_schedule());
  EXPECT_THAT(warnings(), ElementsAre());
  EXPECT_EQ(infos().size(), 3u + ours.size());
}

// Kills during saves, as a crash or a power cut would land them, leave nothing once the
// agent has started again.
TEST_F(ConfigFiles, NothingIsLeftOfSavesKilledMidway) {
  started();
  auto leftovers = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      n += entry.path().extension() == ".tmp";
    }
    return n;
  };
  for (int kill = 0; kill < 60; ++kill) {
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) {
        // Saved again and again until the kill lands: no outcome is ever looked at.
        (void)save_config<WeeklySchedule>("schedule", schedule::work_hours_schedule(), context_);
      }
    }
    // The kill's moment is what varies: 2 to 5 ms into the saving, in 60 steps.
    ::usleep(static_cast<useconds_t>(2000 + 397 * kill % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::cout << "temporary files after 60 kills: " << leftovers() << "\n";
  load_all_configs(context_);
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_THAT(warnings(), ElementsAre()) << "every kill left the old file or the new one whole";
}

// The secret store's retry on virtual time, its waits short enough to show their growth.
class OwedPasswords : public ConfigFiles {
 protected:
  OwedPasswords() {
    context_.retry = std::make_shared<SecretRetry>(
        SecretRetrySettings{std::chrono::seconds(10), std::chrono::seconds(40)}, &clock_);
  }
  static platform::SecretStoreError no_answer() {
    return platform::SecretStoreError(platform::SecretStoreError::Kind::NoAnswer,
                                      "the secret store helper did not answer within 10 s");
  }
  std::vector<std::string> messages(base::log::Level level) const {
    return log_.sink().messages(level);
  }
  base::VirtualClock clock_;
};

// A store that gives no answer, or refuses, at start: the password is unknown (not empty),
// for both credentials entries; the store is asked again only when its retry is due, with
// waits from 10 s doubling to the longest (40 s here), and once it answers, its password is
// in force. One WARN for the outage, one INFO when it ends; the default registries file
// written at first start does not ask the store again meanwhile.
TEST_F(OwedPasswords, AStoreThatGivesNoAnswerAtStartIsAskedAgainWithGrowingWaits) {
  struct Case {
    const char* what;
    platform::SecretStoreError error;
    std::string file;   // the entry's file, its password empty
    std::string other;  // the other entry's name, whose file is missing
    std::function<std::string(const AllConfigs&)> password;
    std::function<bool(const AllConfigs&)> unknown;
  };
  const Case cases[] = {
      {"credentials, no answer", no_answer(), "credentials", "docker_registry_auth",
       [](const AllConfigs& c) { return c.credentials.value.password; },
       [](const AllConfigs& c) { return c.credentials.password_unknown(); }},
      {"credentials, refused",
       platform::SecretStoreError(platform::SecretStoreError::Kind::Failed,
                                  "the prompt was dismissed"),
       "credentials", "docker_registry_auth",
       [](const AllConfigs& c) { return c.credentials.value.password; },
       [](const AllConfigs& c) { return c.credentials.password_unknown(); }},
      {"registries, no answer", no_answer(), "docker_registry_auth", "credentials",
       [](const AllConfigs& c) {
         return c.docker_registry_auth.value.credentials
                    ? c.docker_registry_auth.value.credentials->password
                    : std::string("(none)");
       },
       [](const AllConfigs& c) { return c.docker_registry_auth.password_unknown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    context_.retry = std::make_shared<SecretRetry>(
        SecretRetrySettings{std::chrono::seconds(10), std::chrono::seconds(40)}, &clock_);
    write_file(file(c.file), c.file == "credentials"
                                 ? "email: me@example.com\npassword: \"\"\n"
                                 : "Credentials:\n  username: bob\n  password: \"\"\n");
    secrets_.fail_with(std::nullopt);
    ASSERT_TRUE(secrets_.store(c.file, "stored pw"));
    secrets_.fail_with(c.error);
    log_.sink().clear();
    const int calls_before = secrets_.calls();

    auto configs = load_all_configs(context_);
    EXPECT_TRUE(c.unknown(configs));
    EXPECT_EQ(c.password(configs), "");
    // The first call that got no answer is the one told of: credentials come first.
    EXPECT_THAT(messages(base::log::Level::Warn),
                ElementsAre("The secret store did not answer for the credentials password: " +
                            c.error.message() + "; asking again in 10 s"));
    EXPECT_TRUE(fs::exists(file(c.other)));
    EXPECT_EQ(secrets_.calls(), calls_before + 1) << "the store was asked again before its retry";
    if (c.file == "credentials") {
      EXPECT_EQ(configs.credentials.value.email, "me@example.com");
    }

    // The waits: 10 s, 20 s, 40 s, 40 s; before each is over the store is not asked, and
    // the file is not read.
    for (int wait : {10, 20, 40, 40}) {
      log_.sink().clear();
      clock_.advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
      reload_changed_configs(configs, context_);
      EXPECT_THAT(log_.sink().messages(), ElementsAre()) << wait;
      clock_.advance(std::chrono::milliseconds(1));
      const int calls = secrets_.calls();
      reload_changed_configs(configs, context_);
      EXPECT_EQ(secrets_.calls(), calls + 1) << wait;
      EXPECT_TRUE(c.unknown(configs)) << wait;
      EXPECT_THAT(messages(base::log::Level::Warn), ElementsAre()) << "one WARN per outage";
    }

    // It answers: the next try takes its password.
    secrets_.fail_with(std::nullopt);
    log_.sink().clear();
    clock_.advance(std::chrono::seconds(40));
    reload_changed_configs(configs, context_);
    EXPECT_FALSE(c.unknown(configs));
    EXPECT_EQ(c.password(configs), "stored pw");
    EXPECT_THAT(messages(base::log::Level::Info),
                ElementsAre("Loading " + c.file + " config", "The secret store answers again"));
    log_.sink().clear();
    clock_.advance(std::chrono::minutes(10));
    reload_changed_configs(configs, context_);
    EXPECT_THAT(log_.sink().messages(), ElementsAre()) << "nothing owed: nothing read";
  }
}

// A lookup that gets no answer on a reload (the file changed) keeps the password in force,
// for both entries; the rest of the file is taken. The store's answer replaces it later.
TEST_F(OwedPasswords, ALookupThatGetsNoAnswerOnAReloadKeepsThePasswordInForce) {
  auto configs = started();
  set_config(configs.credentials, Credentials{"me@example.com", "working"}, context_);
  set_config(configs.docker_registry_auth, DockerRegistryAuth{DockerCredentials{"bob", "rpw"}},
             context_);
  write_file(file("credentials"), "email: new@example.com\npassword: \"\"\n");
  write_file(file("docker_registry_auth"), "Credentials:\n  username: eve\n  password: \"\"\n");
  shift_time("credentials", std::chrono::seconds(10));
  shift_time("docker_registry_auth", std::chrono::seconds(10));
  secrets_.fail_with(no_answer());
  log_.sink().clear();
  reload_changed_configs(configs, context_);

  EXPECT_EQ(configs.credentials.value, (Credentials{"new@example.com", "working"}));
  ASSERT_TRUE(configs.credentials.owed);
  EXPECT_TRUE(configs.credentials.owed->kept);
  EXPECT_FALSE(configs.credentials.password_unknown());
  EXPECT_EQ(configs.docker_registry_auth.value,
            (DockerRegistryAuth{DockerCredentials{"eve", "rpw"}}));
  EXPECT_FALSE(configs.docker_registry_auth.password_unknown());

  // Still no answer at the next try: still the password in force.
  clock_.advance(std::chrono::seconds(10));
  reload_changed_configs(configs, context_);
  EXPECT_EQ(configs.credentials.value.password, "working");

  secrets_.fail_with(std::nullopt);
  ASSERT_TRUE(secrets_.store("credentials", "changed meanwhile"));
  clock_.advance(std::chrono::seconds(20));
  reload_changed_configs(configs, context_);
  EXPECT_EQ(configs.credentials.value.password, "changed meanwhile");
  EXPECT_EQ(configs.credentials.owed, std::nullopt);
  EXPECT_EQ(configs.docker_registry_auth.value.credentials->password, "rpw");
}

// A password written in a file that the store refuses to take (a locked collection, a
// dismissed prompt) or takes no answer for, at start and on a reload, for both credentials
// entries: the file's password is in force, the file stays as the user wrote it, and one
// WARN names the refusal. The store is asked again at its retry, whether or not the file
// changed, and once it takes the password the file is written without it.
TEST_F(OwedPasswords, AFilesPasswordTheStoreDoesNotTakeStaysInTheFileAndInForce) {
  const platform::SecretStoreError locked(platform::SecretStoreError::Kind::Failed,
                                          "Cannot create an item in a locked collection");
  struct Case {
    const char* what;
    platform::SecretStoreError error;
    bool at_start;
    std::string name;
    std::string text;  // as the user wrote it, with a key of their own
    std::string warning;
  };
  const std::string credentials = "email: me@example.com\npassword: typed-in\nnote: mine\n";
  const std::string registries = "Credentials:\n  username: bob\n  password: typed-in\n";
  const std::string kept =
      "; it stays in its configuration file and in force, asking again in 10 s";
  const Case cases[] = {
      {"credentials refused at start", locked, true, "credentials", credentials,
       "The secret store refused the credentials password: " + locked.message() + kept},
      {"credentials refused on a reload", locked, false, "credentials", credentials,
       "The secret store refused the credentials password: " + locked.message() + kept},
      {"credentials, no answer at start", no_answer(), true, "credentials", credentials,
       "The secret store did not take the credentials password: " + no_answer().message() + kept},
      // At start the credentials come first, and their lookup meets the refusal first.
      {"registries refused at start", locked, true, "docker_registry_auth", registries,
       "The secret store did not answer for the credentials password: " + locked.message() +
           "; asking again in 10 s"},
      {"registries refused on a reload", locked, false, "docker_registry_auth", registries,
       "The secret store refused the docker_registry_auth password: " + locked.message() + kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    context_.retry = std::make_shared<SecretRetry>(
        SecretRetrySettings{std::chrono::seconds(10), std::chrono::seconds(40)}, &clock_);
    secrets_.fail_with(std::nullopt);
    ASSERT_TRUE(secrets_.clear(c.name)) << "what an earlier case stored";
    AllConfigs configs = started();
    if (c.at_start) {
      write_file(file(c.name), c.text);
      secrets_.fail_with(c.error);
      configs = load_all_configs(context_);
    } else {
      write_file(file(c.name), c.text);
      shift_time(c.name, std::chrono::seconds(10));
      secrets_.fail_with(c.error);
      reload_changed_configs(configs, context_);
    }
    auto password = [&] {
      return c.name == "credentials" ? configs.credentials.value.password
                                     : configs.docker_registry_auth.value.credentials->password;
    };
    auto in_file = [&] {
      return c.name == "credentials" ? configs.credentials.password_in_file.has_value()
                                     : configs.docker_registry_auth.password_in_file.has_value();
    };
    if (c.name == "credentials") {
      EXPECT_EQ(configs.credentials.value, (Credentials{"me@example.com", "typed-in"}));
      EXPECT_FALSE(configs.credentials.password_unknown());
    } else {
      EXPECT_EQ(configs.docker_registry_auth.value,
                (DockerRegistryAuth{DockerCredentials{"bob", "typed-in"}}));
      EXPECT_FALSE(configs.docker_registry_auth.password_unknown());
    }
    EXPECT_TRUE(in_file());
    EXPECT_EQ(read_file(file(c.name)), c.text);
    EXPECT_THAT(messages(base::log::Level::Warn), ElementsAre(c.warning));

    // Not asked again before the wait is over, though nothing changed; asked when it is.
    log_.sink().clear();
    clock_.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
    const int calls = secrets_.calls();
    reload_changed_configs(configs, context_);
    EXPECT_EQ(secrets_.calls(), calls);
    clock_.advance(std::chrono::milliseconds(1));
    reload_changed_configs(configs, context_);
    EXPECT_EQ(secrets_.calls(), calls + 1);
    EXPECT_EQ(password(), "typed-in");
    EXPECT_EQ(read_file(file(c.name)), c.text);
    EXPECT_THAT(messages(base::log::Level::Warn), ElementsAre()) << "one WARN per outage";

    // It takes the password: the file no longer holds it, and nothing is asked again.
    secrets_.fail_with(std::nullopt);
    clock_.advance(std::chrono::seconds(20));
    reload_changed_configs(configs, context_);
    EXPECT_EQ(password(), "typed-in");
    EXPECT_FALSE(in_file());
    EXPECT_EQ(secrets_.peek(c.name), "typed-in");
    EXPECT_EQ(read_file(file(c.name)),
              c.name == "credentials" ? "---\nemail: me@example.com\npassword: \"\"\n"
                                      : "---\nCredentials:\n  username: bob\n  password: \"\"\n");
    EXPECT_THAT(messages(base::log::Level::Info),
                testing::Contains("The secret store answers again"));
    log_.sink().clear();
    clock_.advance(std::chrono::minutes(10));
    reload_changed_configs(configs, context_);
    EXPECT_THAT(log_.sink().messages(), ElementsAre()) << "nothing owed: nothing read";
  }
}

// No secret store at all is an answer: the password is empty, nothing is owed, and the
// store is not asked again until the file changes.
TEST_F(OwedPasswords, NoSecretStoreIsAnEmptyPasswordNotAnUnknownOne) {
  fs::create_directories(dir_);
  write_file(file("credentials"), "email: me@example.com\npassword: \"\"\n");
  secrets_.fail_with(
      platform::SecretStoreError(platform::SecretStoreError::Kind::Unavailable,
                                 "The name org.freedesktop.secrets was not provided"));
  auto configs = load_all_configs(context_);
  EXPECT_EQ(configs.credentials.value.password, "");
  EXPECT_EQ(configs.credentials.owed, std::nullopt);
  EXPECT_THAT(messages(base::log::Level::Warn), ElementsAre());
  const int calls = secrets_.calls();
  clock_.advance(std::chrono::minutes(10));
  reload_changed_configs(configs, context_);
  EXPECT_EQ(secrets_.calls(), calls);
}

TEST(ConfigFileErrorText, DebugKeepsTheCause) {
  ConfigFileError bad(ConfigFileError::Kind::BadYaml, "missing field `to`");
  EXPECT_EQ(fmt::format("{}", bad), "Bad YAML data");
  EXPECT_EQ(fmt::format("{:?}", bad), "ConfigError(BadYaml(\"missing field `to`\"))");
  ConfigFileError io(base::IoError::from_errno(ENOENT));
  EXPECT_EQ(fmt::format("{}", io), "No such file or directory");
}

// A secret store whose lookups, once held, wait until the test lets them go.
class HeldSecretStore : public platform::MemorySecretStore {
 public:
  base::Result<std::optional<std::string>, platform::SecretStoreError> lookup(
      std::string_view name) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    return MemorySecretStore::lookup(name);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    waiting_ = 0;
  }
  bool wait_for_lookup() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool held_ = false;
};

// A store in a folder of its own whose secret store the test holds, with a pool of its own
// for the looks and the reactor that notices are read on.
struct HeldStore {
  static Context context_of(const fs::path& dir, platform::SecretStore* secrets) {
    Context context;
    context.config_dir = [dir]() -> base::Result<fs::path, config::DirectoryError> { return dir; };
    context.secrets = secrets;
    return context;
  }

  test_support::TempDir temp;
  const fs::path dir = temp.path();
  HeldSecretStore secrets;
  const Context context = context_of(dir, &secrets);
  ConfigStore store{context};
  boost::asio::thread_pool pool{1};
  boost::asio::io_context events;
};

// The reload of the run time's task waits for nothing: a changed file is read, and its
// password looked up, on the pool while the value in force stays; a later look puts the
// loaded value in force, unless the entry was set meanwhile (from the tray), whether its
// save succeeded or failed (a full disk). The schedule picked differs from the file's.
TEST(ConfigReload, WithoutWaitingLoadsOnThePoolAndPutsTheOutcomeInForceLater) {
  using test_support::read_file;
  using test_support::write_file;
  for (const bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails ? "the save fails" : "the save succeeds");
    HeldStore held;
    const fs::path& dir = held.dir;
    HeldSecretStore& secrets = held.secrets;
    const Context& context = held.context;
    ConfigStore& store = held.store;
    boost::asio::thread_pool& pool = held.pool;
    // Never run: the looks here come from the calls alone.
    boost::asio::io_context& events = held.events;
    auto later = [](const fs::path& file) {
      fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    };

    write_file(dir / "credentials.yml", "---\nemail: new@example.org\npassword: \"\"\n");
    later(dir / "credentials.yml");
    write_file(dir / "schedule.yml", kWorkHoursText);
    later(dir / "schedule.yml");
    secrets.hold();
    {
      auto configs = store.lock_blocking();
      store.reload_without_waiting(configs, pool, events.get_executor());
      EXPECT_EQ(configs->credentials.value.email, "");
    }
    ASSERT_TRUE(secrets.wait_for_lookup());
    {
      auto configs = store.lock_blocking();
      store.reload_without_waiting(configs, pool,
                                   events.get_executor());  // still under way: nothing changes
      EXPECT_EQ(configs->credentials.value.email, "");
      // A file size limit fails the save's write part-way, as a full disk would.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit old_limit;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      rlimit small = old_limit;
      small.rlim_cur = 64;
      if (save_fails) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      set_config(configs->schedule, schedule::weekends_schedule(), context);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    }
    EXPECT_EQ(load_config<WeeklySchedule>("schedule", context).value().value,
              save_fails ? schedule::work_hours_schedule() : schedule::weekends_schedule());
    secrets.release();
    // Twice: the first look takes the loaded files; the second looks at them again.
    for (int look = 0; look < 2; ++look) {
      ASSERT_TRUE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() +
                                               std::chrono::seconds(20)));
      auto configs = store.lock_blocking();
      store.reload_without_waiting(configs, pool, events.get_executor());
      EXPECT_EQ(configs->credentials.value.email, "new@example.org");
      EXPECT_EQ(configs->schedule.value, schedule::weekends_schedule()) << look;
    }
    ASSERT_TRUE(
        base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }
}

// A file changed while a look runs, after the look has read it: the look's outcome is what
// it read, and the notice of the change calls for another look, which reads the change.
TEST(ConfigReload, AChangeWhileALookRunsCallsForAnotherLook) {
  HeldStore held;
  ConfigStore& store = held.store;
  HeldSecretStore& secrets = held.secrets;
  auto work = boost::asio::make_work_guard(held.events);
  // One poll of the worker's: the notices that came read on its thread, then the reload.
  auto poll = [&] {
    held.events.poll();
    auto configs = store.lock_blocking();
    store.reload_without_waiting(configs, held.pool, held.events.get_executor());
  };
  auto looked = [] {
    return base::wait_for_blocking_jobs(std::chrono::steady_clock::now() +
                                        std::chrono::seconds(20));
  };
  auto email = [&] { return store.lock_blocking()->credentials.value.email; };
  const fs::path credentials = held.dir / "credentials.yml";
  int moved = 0;
  auto write = [&](const std::string& address) {
    write_file(credentials, "---\nemail: " + address + "\npassword: \"\"\n");
    fs::last_write_time(credentials,
                        fs::file_time_type::clock::now() + std::chrono::seconds(++moved));
  };
  poll();  // the first look sets the watch up
  ASSERT_TRUE(looked());

  write("first@example.org");
  secrets.hold();
  poll();  // the look reads the file, then waits for its password
  ASSERT_TRUE(secrets.wait_for_lookup());
  write("second@example.org");
  poll();  // the look is still under way: nothing changes
  secrets.release();
  ASSERT_TRUE(looked());
  poll();
  EXPECT_EQ(email(), "first@example.org");
  ASSERT_TRUE(looked());
  poll();
  EXPECT_EQ(email(), "second@example.org");
  ASSERT_TRUE(looked());
}

// The secret store's limit from the environment: a number of seconds above zero;
// anything else keeps the 10 s and says so.
TEST(SecretStoreTimeout, ComesFromVornSecretStoreTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds limit;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, 10s, false}, {"1", 1s, false},      {"0.25", 250ms, false},
      {"0.0001", 1ms, false},     {"", 10s, true},       {"0", 10s, true},
      {"-1", 10s, true},          {"1s", 10s, true},     {"nan", 10s, true},
      {"inf", 10s, true},         {"100000", 10s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    base::log::ScopedCapture capture;
    test_support::ScopedEnv env("VORN_SECRET_STORE_TIMEOUT", c.value);
    EXPECT_EQ(secret_store_timeout_from_environment(), c.limit);
    auto warnings = capture.sink().messages(base::log::Level::Warn);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0], "VORN_SECRET_STORE_TIMEOUT is not a number of seconds above zero: " +
                                 base::quoted(*c.value));
    }
  }
}

}  // namespace

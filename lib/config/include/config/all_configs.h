// The configuration store: the agent's three per-user configurations (credentials,
// docker_registry_auth, schedule), each in a YAML file of its own in the configuration
// directory, held in one process-wide store behind an asynchronous mutex.
//
// Every operation that walks the entries walks them in that fixed order. The operations
// do blocking file I/O on the caller's thread; callers hold the store's lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/debug.h"
#include "base/io_error.h"
#include "base/result.h"
#include "config/directory_error.h"
#include "config/records.h"
#include "config/schedule.h"
#include "config/secret_retry.h"
#include "platform/local_zone.h"
#include "platform/path_watch.h"
#include "platform/secret_store.h"

namespace boost::asio {
class thread_pool;
}

namespace config::all_configs {

// A file's last-write time; two times compare as numbers.
using FileTime = std::filesystem::file_time_type;

// The error of every file operation of the store: a configuration-file error of one of
// the kinds below, or an operating-system I/O error. Its display text is all that is
// reported; the cause (a YAML position, an errno) shows in the debug text only.
class ConfigFileError {
 public:
  enum class Kind {
    BadYaml,             // "Bad YAML data"
    DirectoryCreation,   // "Failed to create directory"
    Load,                // "Failed to load configuration file"
    BadConfigDirectory,  // "Bad configuration directory: " + reason
    Serialization,       // "Failed to serialize configuration data into YAML"
    Write,               // "Failed to write configuration file"
    Read,                // "Failed to read configuration file"
    Open,                // "Failed to open configuration file"
    Io,                  // the I/O error's own text
  };

  ConfigFileError() = default;  // a general load error; results need a default
  // A configuration-file error; `detail` is the reason of BadConfigDirectory and the
  // cause of the others.
  ConfigFileError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  ConfigFileError(base::IoError error) : kind_(Kind::Io), io_(std::move(error)) {}

  Kind kind() const { return kind_; }
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string display() const;
  // `ConfigError(BadYaml("cause"))`, or `IoError(<the I/O error's debug text>)`.
  void debug_fmt(base::DebugFormatter& f) const;

 private:
  Kind kind_ = Kind::Load;
  std::string detail_;
  std::optional<base::IoError> io_;
};

[[noreturn]] void throw_exception_from_error(const ConfigFileError& e,
                                             const boost::source_location& location);

// A password that the secret store has not given: the lookup of the entry's last load
// got no answer in time, or the store refused it. The entry is loaded again once the
// store is due to be asked again (SecretRetry), whether or not its file changed.
struct OwedPassword {
  platform::SecretStoreError error;  // why the store gave none
  // The value holds the password that was in force before that load (a reload keeps
  // it); otherwise the password is unknown, and the value's empty one stands in for it
  // and is never to be sent.
  bool kept = false;
};

// One configuration in memory.
template <class T>
struct ConfigEntry {
  T value;           // the value in force
  std::string name;  // the configuration name, also the file's stem
  // The file's time as seen after the last successful load or save (after a failed
  // load, the time of the file that failed, so that it is not read again until it
  // changes); absent when it could not be read.
  std::optional<FileTime> modified;
  // The password the secret store still owes the value; none when it is whole.
  std::optional<OwedPassword> owed = std::nullopt;
  // Why the file still holds the value's password: the secret store did not take it (a
  // refusal, or no answer). The password is known and in force; the entry is loaded again
  // once the store is due to be asked again, whether or not its file changed.
  std::optional<platform::SecretStoreError> password_in_file = std::nullopt;
  // Moved by every set_config, so that a reload under way leaves a value set meanwhile
  // in force, whether its save succeeded or not.
  std::uint64_t changes = 0;

  // Whether the value's password is unknown: it stands empty and must not be used.
  bool password_unknown() const { return owed && !owed->kept; }
  // Whether the secret store is to be asked again for this entry: it owes the password,
  // or has not taken the one written in the file.
  bool waits_on_store() const { return owed || password_in_file; }
};

struct AllConfigs {
  ConfigEntry<Credentials> credentials;
  ConfigEntry<DockerRegistryAuth> docker_registry_auth;
  ConfigEntry<schedule::WeeklySchedule> schedule;
};

// Where the store finds its files and keeps its passwords. The default is the user's
// configuration directory and the Secret Service; tests give a folder and a fake.
struct Context {
  // Asked on every use; a failure means the directory cannot be determined.
  std::function<base::Result<std::filesystem::path, DirectoryError>()> config_dir;
  // Not owned and never null when an operation runs; must outlive the context's users.
  platform::SecretStore* secrets = nullptr;
  // When the store is asked again after it gave no answer; shared by the context's
  // copies. The process-wide context's takes its waits from the environment.
  std::shared_ptr<SecretRetry> retry = std::make_shared<SecretRetry>();
  // How the process-wide store learns that its files may have changed
  // (ConfigStore::reload_without_waiting): the kernel's notices; a test gives one that
  // cannot be set.
  std::function<base::Result<std::unique_ptr<platform::PathWatch>, platform::WatchError>()>
      path_watch = platform::make_path_watch;
  // Where no notice can be had: the least time between two looks at the files' times.
  std::chrono::milliseconds look_interval{std::chrono::seconds(1)};
  // The clock of those looks; null: the real clock. Must outlive the context's users.
  base::Clock* clock = nullptr;
  // The local time zone, which the schedule's test goes by, is the process-wide store's
  // to keep: read with the files when it is made and again by each look at them, so that
  // a change of the machine's zone takes effect by the next poll but one, and watched with
  // them through its file (none: nothing to watch). A test gives a file and a reading of
  // its own.
  std::optional<std::filesystem::path> zone_file = platform::local_zone_file();
  std::function<void()> read_zone = platform::read_local_zone;
};

const Context& default_context();

template <class T>
struct Loaded {
  T value;
  std::optional<FileTime> modified;
  // The store's error when it gave no password for a file without one: the value's
  // password is then unknown (empty in its place).
  std::optional<platform::SecretStoreError> password_owed = std::nullopt;
  // The store's error when it did not take the password the file holds, which stays there.
  std::optional<platform::SecretStoreError> password_in_file = std::nullopt;
};

// The configuration directory joined with `name` + ".yml".
base::Result<std::filesystem::path, ConfigFileError> config_file_path(
    std::string_view name, const Context& context = default_context());

// The file's last-write time.
base::Result<FileTime, ConfigFileError> config_modified_time(
    std::string_view name, const Context& context = default_context());

// Reads the file of configuration `name`. A missing file is created with T's default
// (and its folder with it), and the default is the value. The passwords of the
// credential configurations come from the secret store (no store at all: empty; one that
// gives no answer or refuses: owed, see Loaded); a password found written in the file
// goes into the secret store and the file is rewritten without it (a store that refuses
// it or gives no answer leaves it in the file and in force, see Loaded). The store is not
// asked while its retry is not due (Context::retry). Instantiated for Credentials,
// DockerRegistryAuth and WeeklySchedule.
template <class T>
base::Result<Loaded<T>, ConfigFileError> load_config(std::string_view name,
                                                     const Context& context = default_context());

// Writes `value` to the file of `name` and returns the file's new time. The file is
// replaced whole: a new file is written beside it, flushed and renamed over it (over a
// symbolic link's target), with the old file's mode, so a failure leaves the old file
// as it was. A file that cannot be opened for writing fails the save. Passwords go to
// the secret store; the file holds the empty text in their place.
template <class T>
base::Result<FileTime, ConfigFileError> save_config(std::string_view name, const T& value,
                                                    const Context& context = default_context());

// Loads every configuration; one that cannot be loaded is reported (WARN) and its
// default is in force. Never fails.
AllConfigs load_all_configs(const Context& context = default_context());

// Loads again each file whose time is strictly later than the entry's (or that has no
// recorded time), and each entry owed a password, or whose file holds one the store did
// not take, once the secret store is due to be asked again. A file that cannot be read keeps the
// value in force, and a lookup that gets no answer keeps the password in force; a deleted file is
// not recreated. Reports problems in the log only.
void reload_changed_configs(AllConfigs& configs, const Context& context = default_context());

// VORN_SECRET_STORE_TIMEOUT, in seconds (a decimal number above zero, at most a day): how long one
// call of the secret store may take before its helper is killed and the call has given no answer;
// unset, or not such a number (logged as WARN): 10 s. The process-wide context's store uses it.
std::chrono::milliseconds secret_store_timeout_from_environment();

// Puts `value` in force (a password it holds is known: nothing is owed any more, and the
// store is not asked again for a file's password) and
// saves it; a failed save is reported (WARN) and the new value stays in force with the
// recorded time unchanged. Returns the previous value.
template <class T>
T set_config(ConfigEntry<T>& entry, T value, const Context& context = default_context());

// Opens the file of `name` with the desktop's default application, without creating
// it. Reports problems in the log only: an opener that cannot start at once, one that
// fails (a non-zero exit) later, from the thread that reaps it.
void open_config_file(std::string_view name, const Context& context = default_context());

// The store: AllConfigs behind a first-come, first-served mutex.
// Thread safety: lock before touching the configurations; a Lock gives access until it
// is destroyed. Lock order: this store before the shared worker record.
class ConfigStore {
 public:
  // Loads every configuration (load_all_configs).
  explicit ConfigStore(Context context);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  class Lock {
   public:
    AllConfigs& operator*() const { return *configs_; }
    AllConfigs* operator->() const { return configs_; }

   private:
    friend class ConfigStore;
    Lock(base::AsyncMutex::Guard guard, AllConfigs* configs)
        : guard_(std::move(guard)), configs_(configs) {}
    base::AsyncMutex::Guard guard_;
    AllConfigs* configs_;
  };

  // For tasks on the run time.
  boost::asio::awaitable<Lock> lock();
  // For threads that drive no asynchronous tasks (main, tray); never on a run-time thread.
  Lock lock_blocking();
  // The context the store's operations are to be called with.
  const Context& context() const { return context_; }

  // reload_changed_configs for a task of the run time, whose thread must not block and
  // whose polls must not wait for a slow or hung disk or a secret store that never
  // answers: the files' times are looked at (a stat each) and the files that are due are
  // read, and their passwords looked up, on `pool`; the files' folder is found by the
  // first look that can use it. A later call, under the
  // lock as this one, puts what that brought in force, for each entry that nothing
  // changed meanwhile (set_config), and starts the next look. While one is under way the
  // values in force stay, and nothing else is started.
  //
  // A look is made only when the files may have changed: the first look sets up the
  // kernel's notices for them (Context::path_watch), read on `events` (the run time's
  // reactor) as they come, and each later look is made once one has come; a password
  // owed by a secret store that is due to be asked again calls for one too. Each look
  // reads the local time zone again as well (Context::zone_file, read_zone), whose file is
  // watched with the files. So a call without a change makes no file-system call and
  // hands nothing to the pool. Where no notice can be had (the kernel's limits, a network
  // or FUSE file system), the files are looked at once per Context::look_interval
  // instead, and one WARN says why.
  void reload_without_waiting(const Lock& configs, boost::asio::thread_pool& pool,
                              const boost::asio::any_io_executor& events);

 private:
  struct PendingReload;

  Context context_;
  base::AsyncMutex mutex_;
  AllConfigs configs_;
  std::shared_ptr<PendingReload> pending_;
};

// The process-wide store, loaded by its first user; concurrent first users wait for the
// one load. Lives until the process ends.
ConfigStore& config_store();

}  // namespace config::all_configs

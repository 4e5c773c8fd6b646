#include "config/all_configs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <type_traits>

#include "base/blocking_job.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/utf8.h"
#include "config/directories.h"
#include "platform/file_replace.h"
#include "platform/open_with.h"
#include "platform/secret_store.h"
#include "yaml_forms.h"

namespace config::all_configs {
namespace {

constexpr std::string_view kAllConfigsLog = "config::config::all_configs";

namespace fs = std::filesystem;
using schedule::WeeklySchedule;
using Kind = ConfigFileError::Kind;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// --- Paths ---------------------------------------------------------------------------

// The folder as the context gave it, refused when it could not be determined or is no
// valid text.
base::Result<const fs::path*, ConfigFileError> usable_dir(
    const base::Result<fs::path, DirectoryError>& dir) {
  if (!dir) {
    return ConfigFileError(Kind::BadConfigDirectory, "could not determine home directory path");
  }
  if (!base::is_valid_utf8(dir->native())) {
    return ConfigFileError(Kind::BadConfigDirectory,
                           base::quoted(dir->native()) + " is not valid Unicode");
  }
  return &*dir;
}

// `name` + ".yml" in `dir`.
base::Result<fs::path, ConfigFileError> file_path_in(
    const base::Result<fs::path, DirectoryError>& dir, std::string_view name) {
  auto usable = usable_dir(dir);
  if (!usable) return usable.error();
  return **usable / (std::string(name) + ".yml");
}

// The same as text, joined as a path joins a relative name, in a folder usable_dir has
// let through. The look before every queue poll needs only the text: building a path
// splits it into its components anew each time, which cost more than the look at the
// three files itself.
base::Result<std::string, ConfigFileError> file_text_in(
    const base::Result<const fs::path*, ConfigFileError>& usable, std::string_view name) {
  if (!usable) return usable.error();
  std::string text = (*usable)->native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  text += ".yml";
  return text;
}

base::Result<FileTime, ConfigFileError> modified_time_at(
    const base::Result<fs::path, ConfigFileError>& path) {
  if (!path) return path.error();
  std::error_code ec;
  FileTime time = fs::last_write_time(*path, ec);
  if (ec) return ConfigFileError(base::IoError(ec, path->string()));
  return time;
}

// The same time, read with stat(2) from the file at `path` as text: to the nanosecond
// what std::filesystem::last_write_time gives, and the same error.
base::Result<FileTime, ConfigFileError> modified_time_at(
    const base::Result<std::string, ConfigFileError>& path) {
  if (!path) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return ConfigFileError(base::IoError(std::error_code(errno, std::generic_category()), *path));
  }
  using namespace std::chrono;
  const auto since_epoch = duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                 nanoseconds(st.st_mtim.tv_nsec));
  return file_clock::from_sys(system_clock::time_point(since_epoch));
}

// --- Passwords -----------------------------------------------------------------------

template <class T>
constexpr bool kHasPassword = !std::is_same_v<T, WeeklySchedule>;

std::string* password_of(Credentials& value) { return &value.password; }
std::string* password_of(DockerRegistryAuth& value) {
  return value.credentials ? &value.credentials->password : nullptr;
}

platform::SecretStore& secrets_of(const Context& context) { return *context.secrets; }

// One call of the secret store, through its retry: while the store's wait after a call
// that got no answer lasts, it is not asked (the call gives no answer at once), and each
// outcome moves the wait. A lookup the store refused counts as no answer too: it gave no
// password either.
template <class Call>
auto ask_secret_store(std::string_view name, const Context& context, bool lookup, Call call)
    -> decltype(call(secrets_of(context))) {
  SecretRetry* retry = context.retry.get();
  if (retry != nullptr && !retry->due()) {
    auto failure = retry->last_failure();
    return platform::SecretStoreError(
        platform::SecretStoreError::Kind::NoAnswer,
        failure ? failure->message() : "the secret store is not due to be asked again");
  }
  auto result = call(secrets_of(context));
  if (retry == nullptr) return result;
  const bool no_password =
      !result && (result.error().no_answer() ||
                  (lookup && result.error().kind() == platform::SecretStoreError::Kind::Failed));
  if (no_password) {
    retry->failed(name, result.error());
  } else {
    retry->answered();
  }
  return result;
}

base::Result<std::optional<std::string>, platform::SecretStoreError> lookup_secret(
    std::string_view name, const Context& context) {
  return ask_secret_store(name, context, true,
                          [name](platform::SecretStore& store) { return store.lookup(name); });
}

base::Result<void, platform::SecretStoreError> store_secret(std::string_view name,
                                                            std::string_view secret,
                                                            const Context& context) {
  return ask_secret_store(name, context, false, [name, secret](platform::SecretStore& store) {
    return store.store(name, secret);
  });
}

base::Result<void, platform::SecretStoreError> clear_secret(std::string_view name,
                                                            const Context& context) {
  return ask_secret_store(name, context, false,
                          [name](platform::SecretStore& store) { return store.clear(name); });
}

// The file's text of `value`, its password (if any) given to the secret store first, or
// already there when `password_stored`. An empty password is not stored: it protects
// nothing, and a machine without a secret store can still write the default files. It
// clears what an earlier save stored, where a store can be reached and answers, so an
// old password does not come back; a store that gives no answer holds up no save.
template <class T>
base::Result<std::string, ConfigFileError> file_text(std::string_view name, T value,
                                                     const Context& context, bool password_stored) {
  if constexpr (kHasPassword<T>) {
    std::string* password = password_of(value);
    if (password_stored) {
      if (password != nullptr) password->clear();
    } else if (password != nullptr && !password->empty()) {
      auto stored = store_secret(name, *password, context);
      if (!stored) return ConfigFileError(Kind::Serialization, stored.error().message());
      password->clear();
    } else if (auto cleared = clear_secret(name, context);
               !cleared && !cleared.error().unavailable() && !cleared.error().no_answer()) {
      return ConfigFileError(Kind::Serialization, cleared.error().message());
    }
  }
  auto text = yaml::Form<T>::write(value);
  if (!text) return ConfigFileError(Kind::Serialization, text.error().message);
  return std::move(*text);
}

// --- Writing the file whole ------------------------------------------------------------

// The file a path finally names, following symbolic links, so that a link to the file
// stays a link.
base::Result<fs::path, ConfigFileError> final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path link = fs::read_symlink(path, ec);
    if (ec) return ConfigFileError(Kind::Open, ec.message());
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return ConfigFileError(Kind::Open, errno_text(ELOOP));
}

std::string temporary_name(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return fmt::format(".{}.{:x}-{:x}-{}.tmp", target.filename().string(), seed,
                     static_cast<unsigned>(::getpid()), counter++);
}

// The process that wrote `file`, when it is the temporary file of a save of `target_name`
// as `temporary_name` makes them; nothing for any other name.
std::optional<unsigned> temporary_writer(std::string_view file, std::string_view target_name) {
  std::string prefix = fmt::format(".{}.", target_name);
  constexpr std::string_view kSuffix = ".tmp";
  if (file.size() <= prefix.size() + kSuffix.size() || !file.starts_with(prefix) ||
      !file.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view middle =
      file.substr(prefix.size(), file.size() - prefix.size() - kSuffix.size());
  // seed "-" pid "-" counter: two hexadecimal numbers and a decimal one.
  unsigned values[3] = {};
  const int bases[3] = {16, 16, 10};
  const char* at = middle.data();
  const char* end = middle.data() + middle.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '-') return std::nullopt;
      ++at;
    }
    if (at == end || *at == '+' || *at == '-') return std::nullopt;
    auto [next, ec] = std::from_chars(at, end, values[i], bases[i]);
    if (ec != std::errc() || next == at) return std::nullopt;
    // Only the lower-case digits that fmt writes.
    for (const char* c = at; c < next; ++c) {
      if (*c >= 'A' && *c <= 'F') return std::nullopt;
    }
    at = next;
  }
  if (at != end) return std::nullopt;
  return values[1];
}

// A save that was cut short (the agent killed or the machine stopped between creating the
// temporary file and renaming it) leaves its temporary file. Those of a process that no
// longer runs are removed; one of a running process may be a save in progress in another
// instance, and stays. This process has not saved yet, so its own pid counts as gone.
void remove_leftover_temporaries(std::string_view name, const Context& context) {
  auto path = config_file_path(name, context);
  if (!path || !path->has_parent_path()) return;
  auto target = final_target(*path);
  if (!target) return;
  const fs::path dir = target->parent_path();
  const std::string target_name = target->filename().string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto writer = temporary_writer(it->path().filename().native(), target_name);
    if (!writer) continue;
    bool gone = *writer == static_cast<unsigned>(::getpid()) ||
                (::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH);
    if (!gone) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      VORN_INFO(kAllConfigsLog, "Removed the temporary file of an unfinished {} config save {:?}",
                name, base::dbg(it->path().native()));
    } else {
      VORN_WARN(kAllConfigsLog, "Error removing the temporary file {:?} of a {} config save: {}",
                base::dbg(it->path().native()), name, errno_text(errno));
    }
  }
}

// A new file beside `target` with the permissions a new file gets, named as
// `temporary_name` makes them.
base::Result<platform::StagedFile, ConfigFileError> create_temporary(const fs::path& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto staged = platform::StagedFile::create(target.parent_path() / temporary_name(target), 0666);
    if (staged) return std::move(*staged);
    if (staged.error().code() != std::errc::file_exists) {
      return ConfigFileError(Kind::Open, staged.error().display());
    }
  }
  return ConfigFileError(Kind::Open, errno_text(EEXIST));
}

ConfigFileError write_error(const base::IoError& e) {
  return ConfigFileError(Kind::Write, e.display());
}

// Replaces the file at `path` with `text`: the old file stays whole until the new one is
// on disk.
base::Result<void, ConfigFileError> replace_file(const fs::path& path, std::string_view text) {
  auto target = final_target(path);
  if (!target) return target.error();

  // The existing file must be writable for us, as when it was rewritten in place: a
  // file made read-only keeps the user's content.
  std::optional<struct stat> existing;
  int fd = ::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    struct stat st;
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc == 0) existing = st;
  } else if (errno != ENOENT) {
    return ConfigFileError(Kind::Open, errno_text(errno));
  }

  auto temporary = create_temporary(*target);
  if (!temporary) return temporary.error();
  if (auto written = temporary->write(text); !written) return write_error(written.error());
  if (existing) {
    if (auto moded = temporary->set_mode(existing->st_mode & 07777); !moded) {
      return write_error(moded.error());
    }
    // Keep the owner too where we may (the agent run by root on a user's file); a
    // refusal leaves the new file ours, as any new file would be.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(temporary->fd(), existing->st_uid, existing->st_gid);
    }
  }
  if (auto flushed = temporary->flush(); !flushed) return write_error(flushed.error());
  if (auto renamed = temporary->rename_to(*target); !renamed) return write_error(renamed.error());

  // The rename itself reaches the disk with the folder. A folder that cannot be flushed
  // fails the save although the file already holds the new text: the save is not known
  // to last, and the recorded time staying behind makes the next reload read the file.
  if (auto flushed = platform::flush_folder(target->parent_path()); !flushed) {
    return write_error(flushed.error());
  }
  return {};
}

// Save without the log line and without reading the time back.
template <class T>
base::Result<void, ConfigFileError> write_config(std::string_view name, const T& value,
                                                 const Context& context,
                                                 bool password_stored = false) {
  auto path = config_file_path(name, context);
  if (!path) return path.error();
  if (!path->has_parent_path()) {
    return ConfigFileError(Kind::BadConfigDirectory,
                           base::quoted(path->native()) + " is a root or prefix");
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return ConfigFileError(Kind::DirectoryCreation, ec.message());
  auto text = file_text(name, value, context, password_stored);
  if (!text) return text.error();
  return replace_file(*path, *text);
}

// --- Reading ---------------------------------------------------------------------------

base::Result<std::string, ConfigFileError> read_all(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConfigFileError(Kind::Read, errno_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) return ConfigFileError(Kind::Read, "not valid UTF-8");
  return text;
}

// The value of the file's text, its password from or into the secret store. Sets
// `rewrite` when the file held a password that the secret store has now taken, and
// `owed` when the store gave no answer for a password the file does not hold.
template <class T>
base::Result<T, ConfigFileError> value_of(std::string_view name, std::string_view text,
                                          const Context& context, bool& rewrite,
                                          std::optional<platform::SecretStoreError>& owed) {
  auto value = yaml::Form<T>::read(text);
  if (!value) return ConfigFileError(Kind::BadYaml, value.error().message);
  if constexpr (kHasPassword<T>) {
    std::string* password = password_of(*value);
    if (password == nullptr) return std::move(*value);
    if (password->empty()) {
      auto found = lookup_secret(name, context);
      if (found && *found) {
        *password = std::move(**found);
      } else if (!found && !found.error().unavailable()) {
        // No answer is no password: an empty one in its place, not to be used.
        owed = found.error();
      }
      // Nothing stored, or no secret store on this machine: the password is empty.
    } else if (auto stored = store_secret(name, *password, context); stored) {
      rewrite = true;
    } else if (stored.error().no_answer()) {
      VORN_WARN(kAllConfigsLog,
                "The secret store gave no answer; the {} password stays in its configuration "
                "file for now: {}",
                name, stored.error().message());
    } else if (stored.error().unavailable()) {
      VORN_WARN(kAllConfigsLog,
                "No secret store is available; the {} password stays in its configuration "
                "file: {}",
                name, stored.error().message());
    } else {
      return ConfigFileError(Kind::BadYaml, stored.error().message());
    }
  }
  return std::move(*value);
}

std::optional<FileTime> modified_or_none(std::string_view name, const Context& context) {
  auto time = config_modified_time(name, context);
  if (!time) return std::nullopt;
  return *time;
}

std::optional<OwedPassword> owed_unknown(const std::optional<platform::SecretStoreError>& error) {
  if (!error) return std::nullopt;
  return OwedPassword{*error, false};
}

template <class T>
ConfigEntry<T> load_entry(std::string_view name, const Context& context) {
  auto loaded = load_config<T>(name, context);
  if (loaded) {
    return ConfigEntry<T>{std::move(loaded->value), std::string(name), loaded->modified,
                          owed_unknown(loaded->password_owed)};
  }
  VORN_WARN(kAllConfigsLog, "Error loading {} config, using default: {}", name, loaded.error());
  // The broken file's time, so that it is read again only once it changes.
  return ConfigEntry<T>{T{}, std::string(name), modified_or_none(name, context)};
}

// What the look at the files needs of an entry, so that it copies no value: the time
// recorded for its file and whether its password is owed.
struct EntryLook {
  std::optional<FileTime> modified;
  bool owed = false;
};

template <class T>
EntryLook look_of(const ConfigEntry<T>& entry) {
  return {entry.modified, entry.owed.has_value()};
}

// The three entries' looks, in the entries' order.
struct Look {
  EntryLook credentials;
  EntryLook docker_registry_auth;
  EntryLook schedule;
};

Look look_of(const AllConfigs& configs) {
  return {look_of(configs.credentials), look_of(configs.docker_registry_auth),
          look_of(configs.schedule)};
}

// The three files' paths as text, in the entries' order.
struct FileTexts {
  base::Result<std::string, ConfigFileError> credentials;
  base::Result<std::string, ConfigFileError> docker_registry_auth;
  base::Result<std::string, ConfigFileError> schedule;
};

// The folder is asked once for the three files of one look: finding it costs more than
// looking at the files.
FileTexts file_texts(const Context& context) {
  const auto dir = context.config_dir();
  const auto usable = usable_dir(dir);
  return {file_text_in(usable, "credentials"), file_text_in(usable, "docker_registry_auth"),
          file_text_in(usable, "schedule")};
}

// The file's time when the entry is to be loaded again (no recorded time, or a strictly
// later one, or a password owed by a store that is due to be asked again); nothing when
// it is up to date or its time cannot be read (logged).
std::optional<FileTime> reload_due(std::string_view name, const EntryLook& entry,
                                   const base::Result<std::string, ConfigFileError>& path,
                                   const Context& context) {
  auto time = modified_time_at(path);
  if (!time) {
    VORN_WARN(kAllConfigsLog, "Error checking {} config metadata: {}", name, time.error());
    return std::nullopt;
  }
  if (!entry.modified || *time > *entry.modified) return *time;
  if (entry.owed && (!context.retry || context.retry->due())) return *time;
  return std::nullopt;
}

// A file read again: its time when it was found due, and what reading it gave.
template <class T>
struct Reloaded {
  FileTime time;
  base::Result<Loaded<T>, ConfigFileError> loaded;
};

template <class T>
std::optional<Reloaded<T>> reload_if_due(std::string_view name, const EntryLook& entry,
                                         const base::Result<std::string, ConfigFileError>& path,
                                         const Context& context) {
  auto time = reload_due(name, entry, path, context);
  if (!time) return std::nullopt;
  auto loaded = load_config<T>(name, context);
  if (!loaded) VORN_WARN(kAllConfigsLog, "Error loading {} config: {}", name, loaded.error());
  return Reloaded<T>{*time, std::move(loaded)};
}

// What one look brought, in the entries' order: the files that were due, read again.
struct Reloads {
  std::optional<Reloaded<Credentials>> credentials;
  std::optional<Reloaded<DockerRegistryAuth>> docker_registry_auth;
  std::optional<Reloaded<WeeklySchedule>> schedule;
};

Reloads reload_due_files(const Look& look, const FileTexts& files, const Context& context) {
  return {reload_if_due<Credentials>("credentials", look.credentials, files.credentials, context),
          reload_if_due<DockerRegistryAuth>("docker_registry_auth", look.docker_registry_auth,
                                            files.docker_registry_auth, context),
          reload_if_due<WeeklySchedule>("schedule", look.schedule, files.schedule, context)};
}

// Puts a file read again in force. A file that could not be read keeps the value, with its
// time recorded so that it is read again only once it changes; a password the store gave
// no answer for is not taken as empty: the one in force stays, when one is known.
template <class T>
void put_in_force(ConfigEntry<T>& entry, Reloaded<T>& reloaded) {
  if (!reloaded.loaded) {
    entry.modified = reloaded.time;
    return;
  }
  Loaded<T>& loaded = *reloaded.loaded;
  std::optional<OwedPassword> owed = owed_unknown(loaded.password_owed);
  if constexpr (kHasPassword<T>) {
    std::string* in_force = password_of(entry.value);
    std::string* taken = password_of(loaded.value);
    if (owed && in_force != nullptr && taken != nullptr && !entry.password_unknown()) {
      *taken = std::move(*in_force);
      owed->kept = true;
    }
  }
  entry.value = std::move(loaded.value);
  entry.modified = loaded.modified;
  entry.owed = std::move(owed);
}

// The file's time as a file read again recorded it, had it been put in force.
template <class T>
std::optional<FileTime> time_seen(const Reloaded<T>& reloaded) {
  if (!reloaded.loaded) return reloaded.time;
  return reloaded.loaded->modified;
}

}  // namespace

// --- Errors ------------------------------------------------------------------------------

std::string ConfigFileError::display() const {
  switch (kind_) {
    case Kind::BadYaml:
      return "Bad YAML data";
    case Kind::DirectoryCreation:
      return "Failed to create directory";
    case Kind::Load:
      return "Failed to load configuration file";
    case Kind::BadConfigDirectory:
      return "Bad configuration directory: " + detail_;
    case Kind::Serialization:
      return "Failed to serialize configuration data into YAML";
    case Kind::Write:
      return "Failed to write configuration file";
    case Kind::Read:
      return "Failed to read configuration file";
    case Kind::Open:
      return "Failed to open configuration file";
    case Kind::Io:
      return io_ ? io_->display() : std::string();
  }
  return {};
}

void ConfigFileError::debug_fmt(base::DebugFormatter& f) const {
  if (kind_ == Kind::Io) {
    f.debug_tuple("IoError").field(*io_).finish();
    return;
  }
  static constexpr std::string_view kNames[] = {"BadYaml",       "DirectoryCreation",
                                                "Load",          "BadConfigDirectory",
                                                "Serialization", "Write",
                                                "Read",          "Open"};
  struct Inner {
    std::string_view name;
    const std::string& detail;
    void debug_fmt(base::DebugFormatter& f) const { f.debug_tuple(name).field(detail).finish(); }
  };
  f.debug_tuple("ConfigError").field(Inner{kNames[static_cast<int>(kind_)], detail_}).finish();
}

void throw_exception_from_error(const ConfigFileError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

// --- Operations --------------------------------------------------------------------------

const Context& default_context() {
  static const std::shared_ptr<platform::SecretStore> secrets =
      platform::make_secret_service_store(secret_store_timeout_from_environment());
  static const Context context{directories::config_dir, secrets.get(),
                               std::make_shared<SecretRetry>(secret_retry_from_environment())};
  return context;
}

base::Result<fs::path, ConfigFileError> config_file_path(std::string_view name,
                                                         const Context& context) {
  return file_path_in(context.config_dir(), name);
}

base::Result<FileTime, ConfigFileError> config_modified_time(std::string_view name,
                                                             const Context& context) {
  return modified_time_at(config_file_path(name, context));
}

template <class T>
base::Result<Loaded<T>, ConfigFileError> load_config(std::string_view name,
                                                     const Context& context) {
  VORN_INFO(kAllConfigsLog, "Loading {} config", name);
  auto path = config_file_path(name, context);
  if (!path) return path.error();

  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    // Creates the folder too; nothing is logged beyond the line above.
    if (auto written = write_config(name, T{}, context); !written) return written.error();
    return Loaded<T>{T{}, modified_or_none(name, context)};
  }
  if (fd < 0) return ConfigFileError(Kind::Load, errno_text(errno));
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return text.error();

  bool rewrite = false;
  std::optional<platform::SecretStoreError> owed;
  auto value = value_of<T>(name, *text, context, rewrite, owed);
  if (!value) return value.error();
  if (rewrite) {
    // The password has gone to the secret store: take it out of the file too.
    VORN_INFO(kAllConfigsLog, "Saving {} config", name);
    if (auto saved = write_config(name, *value, context, true); !saved) {
      VORN_WARN(kAllConfigsLog, "Error saving {} config or getting modification time: {}", name,
                saved.error());
    }
  }
  return Loaded<T>{std::move(*value), modified_or_none(name, context), std::move(owed)};
}

template <class T>
base::Result<FileTime, ConfigFileError> save_config(std::string_view name, const T& value,
                                                    const Context& context) {
  VORN_INFO(kAllConfigsLog, "Saving {} config", name);
  if (auto written = write_config(name, value, context); !written) return written.error();
  return config_modified_time(name, context);
}

AllConfigs load_all_configs(const Context& context) {
  // Before the first save, so that only the leftovers of earlier runs are there.
  for (std::string_view name : {"credentials", "docker_registry_auth", "schedule"}) {
    remove_leftover_temporaries(name, context);
  }
  AllConfigs configs{load_entry<Credentials>("credentials", context),
                     load_entry<DockerRegistryAuth>("docker_registry_auth", context),
                     load_entry<WeeklySchedule>("schedule", context)};
  return configs;
}

void reload_changed_configs(AllConfigs& configs, const Context& context) {
  Reloads reloads = reload_due_files(look_of(configs), file_texts(context), context);
  if (reloads.credentials) put_in_force(configs.credentials, *reloads.credentials);
  if (reloads.docker_registry_auth) {
    put_in_force(configs.docker_registry_auth, *reloads.docker_registry_auth);
  }
  if (reloads.schedule) put_in_force(configs.schedule, *reloads.schedule);
}

template <class T>
T set_config(ConfigEntry<T>& entry, T value, const Context& context) {
  T previous = std::exchange(entry.value, std::move(value));
  ++entry.changes;
  entry.owed.reset();
  auto saved = save_config(entry.name, entry.value, context);
  if (saved) {
    entry.modified = *saved;
  } else {
    VORN_WARN(kAllConfigsLog, "Error saving {} config or getting modification time: {}", entry.name,
              saved.error());
  }
  return previous;
}

void open_config_file(std::string_view name, const Context& context) {
  auto path = config_file_path(name, context);
  if (!path) {
    VORN_WARN(kAllConfigsLog, "Error opening {} config: {}", name, path.error());
    return;
  }
  VORN_INFO(kAllConfigsLog, "Opening {} config {:?}", name, base::dbg(path->native()));
  // An opener that starts and then fails is told of on the thread that reaps it.
  auto on_exit = [name = std::string(name)](int wait_status) {
    if (auto why = platform::opener_failure(wait_status)) {
      VORN_WARN(kAllConfigsLog, "Error opening {} config: {}", name, *why);
    }
  };
  if (auto error = platform::open_with_default_app(*path, std::move(on_exit))) {
    VORN_WARN(kAllConfigsLog, "Error opening {} config: {}", name, base::IoError(error).display());
  }
}

// The look at the files under way on the pool, and what it brought. The entries' change
// counts when it began tell which ones nothing has set since. The look runs before every
// queue poll, so it takes no copy of the values: only what telling a file due needs.
struct ConfigStore::PendingReload {
  explicit PendingReload(const Context& context) : context(context) {}

  // Which files to look at, found once: the environment that places the folder does not
  // change while the process runs. Touched by the looks only, one at a time.
  const FileTexts& files() {
    if (!found) {
      FileTexts texts = file_texts(context);
      // A folder that cannot be used is asked again at the next look.
      if (!texts.credentials) {
        unusable = std::move(texts);
        return *unusable;
      }
      found = std::move(texts);
    }
    return *found;
  }

  const Context context;
  std::optional<FileTexts> found;
  std::optional<FileTexts> unusable;

  std::mutex mutex;
  bool under_way = false;
  std::uint64_t changes_before[3] = {};
  std::optional<Reloads> done;  // once the look has ended
};

ConfigStore::ConfigStore(Context context)
    : context_(std::move(context)),
      configs_(load_all_configs(context_)),
      pending_(std::make_shared<PendingReload>(context_)) {}

namespace {

// The file read again, unless the entry was set (set_config) while the look ran: then the
// value set stays in force, and the file's time as the look saw it counts as seen, as
// that file came before the value set.
template <class T>
void take_loaded(ConfigEntry<T>& entry, std::uint64_t changes_before,
                 std::optional<Reloaded<T>>& reloaded) {
  if (!reloaded) return;
  if (entry.changes == changes_before) {
    put_in_force(entry, *reloaded);
    return;
  }
  const std::optional<FileTime> seen = time_seen(*reloaded);
  if (seen && (!entry.modified || *entry.modified < *seen)) entry.modified = seen;
}

}  // namespace

void ConfigStore::reload_without_waiting(const Lock& held, boost::asio::thread_pool& pool) {
  AllConfigs& configs = *held;
  {
    std::lock_guard lock(pending_->mutex);
    if (pending_->under_way) {
      if (!pending_->done) return;
      Reloads& done = *pending_->done;
      const std::uint64_t* before = pending_->changes_before;
      take_loaded(configs.credentials, before[0], done.credentials);
      take_loaded(configs.docker_registry_auth, before[1], done.docker_registry_auth);
      take_loaded(configs.schedule, before[2], done.schedule);
      pending_->under_way = false;
      pending_->done.reset();
    }
    pending_->under_way = true;
    pending_->changes_before[0] = configs.credentials.changes;
    pending_->changes_before[1] = configs.docker_registry_auth.changes;
    pending_->changes_before[2] = configs.schedule.changes;
  }
  // Even the look at the files' times is made on the pool: a folder on a hung network or
  // FUSE mount holds up a stat for as long as it hangs. The job owns what it touches: the
  // entries' looks and the state it hands its outcome to, which holds the context. The
  // context's secret store outlives it (the process's own, or a test's that waits for the
  // pool).
  base::post_blocking_job(pool, [pending = pending_, look = look_of(configs)] {
    Reloads reloads = reload_due_files(look, pending->files(), pending->context);
    std::lock_guard lock(pending->mutex);
    pending->done = std::move(reloads);
  });
}

boost::asio::awaitable<ConfigStore::Lock> ConfigStore::lock() {
  auto guard = co_await mutex_.lock();
  co_return Lock(std::move(guard), &configs_);
}

ConfigStore::Lock ConfigStore::lock_blocking() { return Lock(mutex_.lock_blocking(), &configs_); }

ConfigStore& config_store() {
  static ConfigStore store(default_context());
  return store;
}

#define VORN_CONFIG_TYPE(T)                                                                   \
  template base::Result<Loaded<T>, ConfigFileError> load_config<T>(std::string_view,          \
                                                                   const Context&);           \
  template base::Result<FileTime, ConfigFileError> save_config<T>(std::string_view, const T&, \
                                                                  const Context&);            \
  template T set_config<T>(ConfigEntry<T>&, T, const Context&);
VORN_CONFIG_TYPE(Credentials)
VORN_CONFIG_TYPE(DockerRegistryAuth)
VORN_CONFIG_TYPE(WeeklySchedule)
#undef VORN_CONFIG_TYPE

}  // namespace config::all_configs

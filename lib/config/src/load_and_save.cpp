// Loading and saving one configuration's file, and the load of all three at start.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "all_configs_log.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/utf8.h"
#include "config/all_configs.h"
#include "config_paths.h"
#include "file_replacement.h"
#include "secret_passwords.h"
#include "yaml_forms.h"

namespace config::all_configs {
namespace {

namespace fs = std::filesystem;
using schedule::WeeklySchedule;

// The file's text of `value`, its password (if any) given to the secret store first, or
// already there when `password_stored` (password_out_of_file).
template <class T>
base::Result<std::string, ConfigFileError> file_text(std::string_view name, T value,
                                                     const Context& context, bool password_stored) {
  if constexpr (kHasPassword<T>) {
    auto kept_out = password_out_of_file(name, password_of(value), context, password_stored);
    if (!kept_out) return kept_out.error();
  }
  auto text = yaml::Form<T>::write(value);
  if (!text) return ConfigFileError(ConfigFileError::Kind::Serialization, text.error().message);
  return std::move(*text);
}

// Save without the log line and without reading the time back.
template <class T>
base::Result<void, ConfigFileError> write_config(std::string_view name, const T& value,
                                                 const Context& context,
                                                 bool password_stored = false) {
  auto path = config_file_path(name, context);
  if (!path) return path.error();
  if (!path->has_parent_path()) {
    return ConfigFileError(ConfigFileError::Kind::BadConfigDirectory,
                           base::quoted(path->native()) + " is a root or prefix");
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return ConfigFileError(ConfigFileError::Kind::DirectoryCreation, ec.message());
  auto text = file_text(name, value, context, password_stored);
  if (!text) return text.error();
  return replace_file(*path, *text);
}

base::Result<std::string, ConfigFileError> read_all(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConfigFileError(ConfigFileError::Kind::Read, errno_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) {
    return ConfigFileError(ConfigFileError::Kind::Read, "not valid UTF-8");
  }
  return text;
}

// The value of the file's text, its password from or into the secret store
// (password_of_file), which tells `password` what became of it.
template <class T>
base::Result<T, ConfigFileError> value_of(std::string_view name, std::string_view text,
                                          const Context& context, FilePassword& password) {
  auto value = yaml::Form<T>::read(text);
  if (!value) return ConfigFileError(ConfigFileError::Kind::BadYaml, value.error().message);
  if constexpr (kHasPassword<T>) {
    if (std::string* in_value = password_of(*value)) {
      password = password_of_file(name, *in_value, context);
    }
  }
  return std::move(*value);
}

template <class T>
ConfigEntry<T> load_entry(std::string_view name, const Context& context) {
  // The broken file's time, so that it is read again only once it changes: seen before it
  // was read, so that a file mended meanwhile is newer.
  const std::optional<FileTime> before = modified_or_none(name, context);
  auto loaded = load_config<T>(name, context);
  if (loaded) {
    return ConfigEntry<T>{std::move(loaded->value), std::string(name), loaded->modified,
                          owed_unknown(loaded->password_owed), std::move(loaded->password_in_file)};
  }
  VORN_WARN(kAllConfigsLog, "Error loading {} config, using default: {}", name, loaded.error());
  return ConfigEntry<T>{T{}, std::string(name), before ? before : modified_or_none(name, context)};
}

}  // namespace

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
  if (fd < 0) return ConfigFileError(ConfigFileError::Kind::Load, errno_text(errno));
  // The time of the file as it was before its text was read: a change made while it is
  // read, or before it is looked at again, leaves it newer, so that a reload reads it.
  const std::optional<FileTime> read_at = modified_time_of(fd);
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return text.error();

  FilePassword password;
  auto value = value_of<T>(name, *text, context, password);
  if (!value) return value.error();
  if (!password.rewrite) {
    return Loaded<T>{std::move(*value), read_at, std::move(password.owed),
                     std::move(password.in_file)};
  }
  // The password has gone to the secret store: take it out of the file too.
  VORN_INFO(kAllConfigsLog, "Saving {} config", name);
  if (auto saved = write_config(name, *value, context, true); !saved) {
    VORN_WARN(kAllConfigsLog, "Error saving {} config or getting modification time: {}", name,
              saved.error());
  }
  return Loaded<T>{std::move(*value), modified_or_none(name, context), std::move(password.owed),
                   std::move(password.in_file)};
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

template <class T>
T set_config(ConfigEntry<T>& entry, T value, const Context& context) {
  T previous = std::exchange(entry.value, std::move(value));
  ++entry.changes;
  entry.owed.reset();
  entry.password_in_file.reset();
  auto saved = save_config(entry.name, entry.value, context);
  if (saved) {
    entry.modified = *saved;
  } else {
    VORN_WARN(kAllConfigsLog, "Error saving {} config or getting modification time: {}", entry.name,
              saved.error());
  }
  return previous;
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

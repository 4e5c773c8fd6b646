/*
 * Decides which of the three configuration files to read again, and puts what was read in force.
 * look_of copies only each entry's recorded time and owed flag, and file_texts finds the folder
 * once per look. reload_due_files compares the files' times and loads the due files. put_in_force
 * or take_loaded then write the outcome back; take_loaded uses the entry's change count to keep a
 * value set while the look ran.
 */
#include "reload.h"

#include <string_view>
#include <utility>

#include "all_configs_log.h"
#include "base/log.h"
#include "config_paths.h"
#include "secret_passwords.h"

namespace config::all_configs {
namespace {

using schedule::WeeklySchedule;

template <class T>
EntryLook look_of(const ConfigEntry<T>& entry) {
  return {entry.modified, entry.waits_on_store()};
}

// The file's time when the entry is to be loaded again (no recorded time, or a strictly
// later one, or the secret store owes the entry something and is due to be asked again);
// nothing when it is up to date or its time cannot be read (logged).
std::optional<FileTime> reload_due(std::string_view name, const EntryLook& entry,
                                   const base::Result<std::string, ConfigFileError>& path,
                                   const Context& context) {
  auto time = modified_time_at(path);
  if (!time) {
    VORN_WARN(kAllConfigsLog, "Error checking {} config metadata: {}", name, time.error());
    return std::nullopt;
  }
  // The time must be strictly later: a time equal to the recorded one counts as up to date.
  if (!entry.modified || *time > *entry.modified) return *time;
  // Without a retry in the context, an owed password makes the file due on every look.
  if (entry.owed && (!context.retry || context.retry->due())) return *time;
  return std::nullopt;
}

template <class T>
std::optional<Reloaded<T>> reload_if_due(std::string_view name, const EntryLook& entry,
                                         const base::Result<std::string, ConfigFileError>& path,
                                         const Context& context) {
  auto time = reload_due(name, entry, path, context);
  if (!time) return std::nullopt;
  auto loaded = load_config<T>(name, context);
  if (!loaded) VORN_WARN(kAllConfigsLog, "Error loading {} config: {}", name, loaded.error());
  // A failed load is returned with the time as well, so put_in_force records that time and the
  // broken file is not read again until it changes.
  return Reloaded<T>{*time, std::move(loaded)};
}

// The file's time as a file read again recorded it, had it been put in force.
template <class T>
std::optional<FileTime> time_seen(const Reloaded<T>& reloaded) {
  // A failed load has no time of its own, so the time at which the file was found due is used.
  if (!reloaded.loaded) return reloaded.time;
  return reloaded.loaded->modified;
}

}  // namespace

Look look_of(const AllConfigs& configs) {
  return {look_of(configs.credentials), look_of(configs.docker_registry_auth),
          look_of(configs.schedule)};
}

FileTexts file_texts(const Context& context) {
  const auto dir = context.config_dir();
  const auto usable = usable_dir(dir);
  return {file_text_in(usable, "credentials"), file_text_in(usable, "docker_registry_auth"),
          file_text_in(usable, "schedule")};
}

Reloads reload_due_files(const Look& look, const FileTexts& files, const Context& context) {
  return {reload_if_due<Credentials>("credentials", look.credentials, files.credentials, context),
          reload_if_due<DockerRegistryAuth>("docker_registry_auth", look.docker_registry_auth,
                                            files.docker_registry_auth, context),
          reload_if_due<WeeklySchedule>("schedule", look.schedule, files.schedule, context)};
}

template <class T>
void put_in_force(ConfigEntry<T>& entry, Reloaded<T>& reloaded) {
  if (!reloaded.loaded) {
    entry.modified = reloaded.time;
    return;
  }
  Loaded<T>& loaded = *reloaded.loaded;
  // When the store gave no answer for the password, the password already in force moves into the
  // loaded value and is marked kept. This is skipped when the entry's own password is unknown.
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
  entry.password_in_file = std::move(loaded.password_in_file);
}

template <class T>
void take_loaded(ConfigEntry<T>& entry, std::uint64_t changes_before,
                 std::optional<Reloaded<T>>& reloaded) {
  if (!reloaded) return;
  // An unchanged count means no set_config ran while the look was out, so the file read again
  // takes effect.
  if (entry.changes == changes_before) {
    put_in_force(entry, *reloaded);
    return;
  }
  const std::optional<FileTime> seen = time_seen(*reloaded);
  // Only moves the recorded time forward. With 10 recorded and 12 seen, it becomes 12. With 15
  // recorded by a save made during the look and 12 seen, it stays 15, so the next look does not
  // find the saved file newer.
  if (seen && (!entry.modified || *entry.modified < *seen)) entry.modified = seen;
}

// Looks and puts in force in one call, so take_loaded's change-count check is not used here.
void reload_changed_configs(AllConfigs& configs, const Context& context) {
  Reloads reloads = reload_due_files(look_of(configs), file_texts(context), context);
  if (reloads.credentials) put_in_force(configs.credentials, *reloads.credentials);
  if (reloads.docker_registry_auth) {
    put_in_force(configs.docker_registry_auth, *reloads.docker_registry_auth);
  }
  if (reloads.schedule) put_in_force(configs.schedule, *reloads.schedule);
}

// Explicit instantiations for the three config types, since these templates are defined only in
// this file.
#define VORN_RELOADED_TYPE(T)                                   \
  template void put_in_force<T>(ConfigEntry<T>&, Reloaded<T>&); \
  template void take_loaded<T>(ConfigEntry<T>&, std::uint64_t, std::optional<Reloaded<T>>&);
VORN_RELOADED_TYPE(Credentials)
VORN_RELOADED_TYPE(DockerRegistryAuth)
VORN_RELOADED_TYPE(WeeklySchedule)
#undef VORN_RELOADED_TYPE

}  // namespace config::all_configs

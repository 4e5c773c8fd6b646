// The reload: a look at the files' times, the files that are due read again, and what that
// brought put in force. reload_changed_configs does all of it at once; the process-wide
// store makes the look on the blocking pool and puts its outcome in force at a later call
// (ConfigStore::reload_without_waiting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/all_configs.h"

namespace config::all_configs {

// What the look at the files needs of an entry, so that it copies no value: the time
// recorded for its file and whether its password is owed.
struct EntryLook {
  std::optional<FileTime> modified;
  bool owed = false;
};

// The three entries' looks, in the entries' order.
struct Look {
  EntryLook credentials;
  EntryLook docker_registry_auth;
  EntryLook schedule;
};

Look look_of(const AllConfigs& configs);

// The three files' paths as text, in the entries' order.
struct FileTexts {
  base::Result<std::string, ConfigFileError> credentials;
  base::Result<std::string, ConfigFileError> docker_registry_auth;
  base::Result<std::string, ConfigFileError> schedule;
};

// The folder is asked once for the three files of one look: finding it costs more than
// looking at the files.
FileTexts file_texts(const Context& context);

// A file read again: its time when it was found due, and what reading it gave.
template <class T>
struct Reloaded {
  FileTime time;
  base::Result<Loaded<T>, ConfigFileError> loaded;
};

// What one look brought, in the entries' order: the files that were due, read again.
struct Reloads {
  std::optional<Reloaded<Credentials>> credentials;
  std::optional<Reloaded<DockerRegistryAuth>> docker_registry_auth;
  std::optional<Reloaded<schedule::WeeklySchedule>> schedule;
};

// Looks at the files' times and reads again those that are due (a later time than the
// entry's, no recorded time, or a password owed by a store that is due to be asked
// again). Blocks: file calls and the secret store.
Reloads reload_due_files(const Look& look, const FileTexts& files, const Context& context);

// Puts a file read again in force. A file that could not be read keeps the value, with its
// time recorded so that it is read again only once it changes; a password the store gave
// no answer for is not taken as empty: the one in force stays, when one is known.
template <class T>
void put_in_force(ConfigEntry<T>& entry, Reloaded<T>& reloaded);

// The file read again, unless the entry was set (set_config) while the look ran: then the
// value set stays in force, and the file's time as the look saw it counts as seen, as
// that file came before the value set. `changes_before` is the entry's change count when
// the look began.
template <class T>
void take_loaded(ConfigEntry<T>& entry, std::uint64_t changes_before,
                 std::optional<Reloaded<T>>& reloaded);

}  // namespace config::all_configs

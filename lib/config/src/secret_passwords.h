// The passwords of the credential configurations: kept in the secret store, out of the
// files. Each call of the store goes through its retry (Context::retry).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "config/all_configs.h"
#include "platform/secret_store.h"

namespace config::all_configs {

template <class T>
constexpr bool kHasPassword = !std::is_same_v<T, schedule::WeeklySchedule>;

inline std::string* password_of(Credentials& value) { return &value.password; }
inline std::string* password_of(DockerRegistryAuth& value) {
  return value.credentials ? &value.credentials->password : nullptr;
}

// Before a value is written to its file: its password (none: nullptr) given to the secret
// store first, or already there when `password_stored`, and then emptied, as the file
// holds the empty text in its place. An empty password is not stored: it protects
// nothing, and a machine without a secret store can still write the default files. It
// clears what an earlier save stored, where a store can be reached and answers, so an
// old password does not come back; a store that gives no answer holds up no save.
base::Result<void, ConfigFileError> password_out_of_file(std::string_view name,
                                                         std::string* password,
                                                         const Context& context,
                                                         bool password_stored);

// After a file was read: an empty `password` is the secret store's (nothing stored, or no
// secret store on this machine: empty), and one the file holds goes into the store. Sets
// `rewrite` when the store has taken the file's password, and `owed` when the store gave
// no answer for a password the file does not hold.
base::Result<void, ConfigFileError> password_of_file(
    std::string_view name, std::string& password, const Context& context, bool& rewrite,
    std::optional<platform::SecretStoreError>& owed);

// The password owed for `error`, unknown as yet; none without an error.
std::optional<OwedPassword> owed_unknown(const std::optional<platform::SecretStoreError>& error);

}  // namespace config::all_configs

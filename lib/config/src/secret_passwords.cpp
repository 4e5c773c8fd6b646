#include "secret_passwords.h"

#include "all_configs_log.h"
#include "base/log.h"

namespace config::all_configs {
namespace {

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

}  // namespace

base::Result<void, ConfigFileError> password_out_of_file(std::string_view name,
                                                         std::string* password,
                                                         const Context& context,
                                                         bool password_stored) {
  if (password_stored) {
    if (password != nullptr) password->clear();
  } else if (password != nullptr && !password->empty()) {
    auto stored = store_secret(name, *password, context);
    if (!stored) {
      return ConfigFileError(ConfigFileError::Kind::Serialization, stored.error().message());
    }
    password->clear();
  } else if (auto cleared = clear_secret(name, context);
             !cleared && !cleared.error().unavailable() && !cleared.error().no_answer()) {
    return ConfigFileError(ConfigFileError::Kind::Serialization, cleared.error().message());
  }
  return {};
}

base::Result<void, ConfigFileError> password_of_file(
    std::string_view name, std::string& password, const Context& context, bool& rewrite,
    std::optional<platform::SecretStoreError>& owed) {
  if (password.empty()) {
    auto found = lookup_secret(name, context);
    if (found && *found) {
      password = std::move(**found);
    } else if (!found && !found.error().unavailable()) {
      // No answer is no password: an empty one in its place, not to be used.
      owed = found.error();
    }
    // Nothing stored, or no secret store on this machine: the password is empty.
  } else if (auto stored = store_secret(name, password, context); stored) {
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
    return ConfigFileError(ConfigFileError::Kind::BadYaml, stored.error().message());
  }
  return {};
}

std::optional<OwedPassword> owed_unknown(const std::optional<platform::SecretStoreError>& error) {
  if (!error) return std::nullopt;
  return OwedPassword{*error, false};
}

}  // namespace config::all_configs

/*
 * Lets environment variables override the configured email and password. A variable counts only
 * when it is set and is valid UTF-8; otherwise the configured value is returned.
 */
#include "config/records.h"

#include <cstdlib>

#include "base/utf8.h"

namespace config {
namespace {

const char* usable_env(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && base::is_valid_utf8(value) ? value : nullptr;
}

std::string from_env_or(const char* variable, const std::string& configured) {
  const char* value = usable_env(variable);
  return value != nullptr ? std::string(value) : configured;
}

}  // namespace

std::string override_email_from_env(const Credentials& credentials) {
  return from_env_or("VORN_USER_EMAIL", credentials.email);
}

std::string override_password_from_env(const Credentials& credentials) {
  return from_env_or("VORN_USER_PASSWORD", credentials.password);
}

// Applies the same test as override_password_from_env, so it is true exactly when that call
// returns the variable's value.
bool password_overridden_by_env() { return usable_env("VORN_USER_PASSWORD") != nullptr; }

}  // namespace config

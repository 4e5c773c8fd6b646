#include "config/records.h"

#include <cstdlib>

#include "base/utf8.h"

namespace config {
namespace {

std::string from_env_or(const char* variable, const std::string& configured) {
  const char* value = std::getenv(variable);
  if (value != nullptr && base::is_valid_utf8(value)) return value;
  return configured;
}

}  // namespace

std::string override_email_from_env(const Credentials& credentials) {
  return from_env_or("VORN_USER_EMAIL", credentials.email);
}

std::string override_password_from_env(const Credentials& credentials) {
  return from_env_or("VORN_USER_PASSWORD", credentials.password);
}

}  // namespace config

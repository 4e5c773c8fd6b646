// The two credential configurations: the login to the network's server and the optional
// login to a Docker registry, and the environment variables that replace the former.
#pragma once

#include <optional>
#include <string>

namespace config {

// The server login; configuration "credentials". Default: both fields empty.
struct Credentials {
  std::string email;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// A Docker registry login.
struct DockerCredentials {
  std::string username;
  std::string password;
  friend bool operator==(const DockerCredentials&, const DockerCredentials&) = default;
};

// The registry login, configuration "docker_registry_auth": the variant `Credentials`
// with a login, or `None` (no login, the default).
struct DockerRegistryAuth {
  std::optional<DockerCredentials> credentials;  // nullopt is `None`

  static DockerRegistryAuth none() { return {}; }
  bool is_none() const { return !credentials.has_value(); }
  friend bool operator==(const DockerRegistryAuth&, const DockerRegistryAuth&) = default;
};

// The e-mail address to sign in with: $VORN_USER_EMAIL when it is set and valid UTF-8
// (even when empty), else the record's. Reads the environment on every call.
std::string override_email_from_env(const Credentials& credentials);
// The same for the password, with $VORN_USER_PASSWORD.
std::string override_password_from_env(const Credentials& credentials);
// Whether $VORN_USER_PASSWORD replaces the record's password (override_password_from_env).
bool password_overridden_by_env();

}  // namespace config

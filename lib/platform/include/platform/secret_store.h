// The user's secret store: passwords kept outside the configuration files, one secret
// per name. On Linux it is the Secret Service (gnome-keyring, KWallet) reached through
// libsecret; tests use MemorySecretStore.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/result.h"

namespace platform {

class SecretStoreError {
 public:
  enum class Kind {
    Unavailable,  // no secret store could be reached (no session bus, no service)
    Failed,       // the store answered and refused (locked, dismissed, protocol error)
  };

  SecretStoreError() = default;
  SecretStoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  bool unavailable() const { return kind_ == Kind::Unavailable; }
  // The store's own description of the failure.
  const std::string& message() const { return message_; }

  std::string display() const { return message_; }
  void debug_fmt(base::DebugFormatter& f) const;

 private:
  Kind kind_ = Kind::Failed;
  std::string message_;
};

[[noreturn]] void throw_exception_from_error(const SecretStoreError& e,
                                             const boost::source_location& location);

// Implementations are safe to call from any thread; calls may block (a D-Bus round trip).
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret stored under `name`, or nothing when there is none.
  virtual base::Result<std::optional<std::string>, SecretStoreError> lookup(
      std::string_view name) = 0;
  // Stores `secret` under `name`, replacing what was there.
  virtual base::Result<void, SecretStoreError> store(std::string_view name,
                                                     std::string_view secret) = 0;
  // Removes the secret under `name`; succeeds when there was none.
  virtual base::Result<void, SecretStoreError> clear(std::string_view name) = 0;
};

// The Secret Service of the user's D-Bus session. Items carry the attribute
// "config" = name under the schema "org.vorncompute.Desktop.Password" and go to the
// default collection. Connects on first use, so making one never fails.
std::shared_ptr<SecretStore> make_secret_service_store();

}  // namespace platform

// The user's secret store: passwords kept outside the configuration files, one secret
// per name. On Linux it is the Secret Service (gnome-keyring, KWallet) reached through
// libsecret in a short-lived helper process, so that the agent never maps libsecret and
// the GLib stack under it; tests use MemorySecretStore.
#pragma once

#include <chrono>
#include <cstddef>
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
    // No secret store on this machine, as the session bus says: no session bus
    // configured, or no owner of the Secret Service's name on it and no service file
    // that starts one.
    Unavailable,
    // The store answered and refused (a locked collection, a dismissed prompt, a password
    // kept locked, an error of the store's own).
    Failed,
    // The store gave no answer: a session bus that is configured but cannot be reached, a
    // dropped connection, no reply, a service that failed to start or answered with an
    // error of the bus's; or its helper did not answer in time, ended or could not be
    // started, answered nonsense, or the process is stopping. Unlike Unavailable, this
    // says nothing about what the store holds: ask again later.
    NoAnswer,
  };

  SecretStoreError() = default;
  SecretStoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  bool unavailable() const { return kind_ == Kind::Unavailable; }
  bool no_answer() const { return kind_ == Kind::NoAnswer; }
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

// How long one call of the Secret Service store may take, its helper's start and end
// included, unless the agent is told otherwise.
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// The Secret Service of the user's D-Bus session. Items carry the attribute
// "config" = name under the schema "org.vorncompute.Desktop.Password" and go to the
// default collection. Each call runs in a helper: this executable started again, which
// must call run_secret_store_helper_if_asked first thing in main. In a program that does
// not, every call is Unavailable. A call that has not ended within `timeout` (a service
// that never answers) kills its helper and is NoAnswer. Making one never fails.
std::shared_ptr<SecretStore> make_secret_service_store(
    std::chrono::milliseconds timeout = kDefaultTimeout);

// Kills the helpers of the calls under way, which then end at once as NoAnswer, and
// starts no helper from then on (every later call is NoAnswer at once): the process is
// stopping and waits for no secret store, nor leaves a helper behind. Returns how many it
// killed. Safe from any thread.
std::size_t end_secret_store_calls();

// Every program that uses make_secret_service_store() calls this first thing in main
// with its arguments, and returns at once with the exit status it gives: that is the run
// that was started as the store's helper (it answers one call over its standard input
// and ends). Otherwise it gives nothing, and the program goes on as usual. The helper is
// told apart by its argv[0], with no other argument and a socket as standard input, so
// the program's own command line keeps every meaning it has.
std::optional<int> run_secret_store_helper_if_asked(int argc, char** argv);

}  // namespace platform

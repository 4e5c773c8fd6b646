// A secret store in memory, for tests: it can play a machine without a Secret Service
// and a store that refuses.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/secret_store.h"

namespace platform {

// Thread-safe: one mutex guards the secrets and the failure setting.
class MemorySecretStore : public SecretStore {
 public:
  base::Result<std::optional<std::string>, SecretStoreError> lookup(std::string_view name) override;
  base::Result<void, SecretStoreError> store(std::string_view name,
                                             std::string_view secret) override;
  base::Result<void, SecretStoreError> clear(std::string_view name) override;

  // From now on every call fails with `error`; nothing (nullopt) makes it work again.
  void fail_with(std::optional<SecretStoreError> error);
  // The secret under `name`, read without going through the failure setting.
  std::optional<std::string> peek(std::string_view name) const;
  // How many calls reached the store (failed ones included).
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
  std::optional<SecretStoreError> failure_;
  int calls_ = 0;
};

}  // namespace platform

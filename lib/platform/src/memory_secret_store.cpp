/*
 * Keeps secrets in a map under one mutex. lookup, store and clear each count a call and return the
 * error set by fail_with while one is set, while peek and calls read state without counting or
 * failing.
 */
#include "platform/memory_secret_store.h"

namespace platform {

base::Result<std::optional<std::string>, SecretStoreError> MemorySecretStore::lookup(
    std::string_view name) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed calls count too.
  ++calls_;
  if (failure_) return *failure_;
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Result<void, SecretStoreError> MemorySecretStore::store(std::string_view name,
                                                              std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failure_) return *failure_;
  secrets_.insert_or_assign(std::string(name), std::string(secret));
  return {};
}

base::Result<void, SecretStoreError> MemorySecretStore::clear(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failure_) return *failure_;
  // Clearing a name that is absent succeeds.
  if (auto it = secrets_.find(name); it != secrets_.end()) secrets_.erase(it);
  return {};
}

void MemorySecretStore::fail_with(std::optional<SecretStoreError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::optional<std::string> MemorySecretStore::peek(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

int MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform

// Each of the secret store's calls, for tests that expect the same of every one.
#pragma once

#include <functional>
#include <optional>

#include "platform/secret_store.h"

namespace secret_store_calls {

// A call of the store, with what it gives reduced to its error or none.
struct Operation {
  const char* name;
  std::function<std::optional<platform::SecretStoreError>(platform::SecretStore&)> call;
};

inline const Operation kOperations[] = {
    {"lookup",
     [](platform::SecretStore& store) -> std::optional<platform::SecretStoreError> {
       auto found = store.lookup("credentials");
       if (found) return std::nullopt;
       return found.error();
     }},
    {"store",
     [](platform::SecretStore& store) -> std::optional<platform::SecretStoreError> {
       auto stored = store.store("credentials", "pässword\nwith a line");
       if (stored) return std::nullopt;
       return stored.error();
     }},
    {"clear",
     [](platform::SecretStore& store) -> std::optional<platform::SecretStoreError> {
       auto cleared = store.clear("credentials");
       if (cleared) return std::nullopt;
       return cleared.error();
     }},
};

}  // namespace secret_store_calls

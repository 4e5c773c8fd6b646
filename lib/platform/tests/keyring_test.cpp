// Runs under tests/with-keyring.sh: a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include "platform/secret_store.h"

namespace {

TEST(SecretServiceStore, StoresLooksUpReplacesAndClears) {
  auto store = platform::make_secret_service_store();

  auto missing = store->lookup("credentials");
  ASSERT_FALSE(missing.has_error()) << missing.error().message();
  EXPECT_EQ(missing.value(), std::nullopt);

  ASSERT_FALSE(store->store("credentials", "first pässword").has_error());
  ASSERT_FALSE(store->store("docker_registry_auth", "registry").has_error());
  EXPECT_EQ(store->lookup("credentials").value(), "first pässword");

  ASSERT_FALSE(store->store("credentials", "second").has_error());
  EXPECT_EQ(store->lookup("credentials").value(), "second");
  EXPECT_EQ(store->lookup("docker_registry_auth").value(), "registry");

  ASSERT_FALSE(store->clear("credentials").has_error());
  EXPECT_EQ(store->lookup("credentials").value(), std::nullopt);
  EXPECT_EQ(store->lookup("docker_registry_auth").value(), "registry");
  EXPECT_FALSE(store->clear("credentials").has_error()) << "clearing nothing succeeds";
}

}  // namespace

// Runs under tests/with-keyring.sh: a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

// Each call runs in a helper process of its own: what it hands on is the secret whole.
TEST(SecretServiceStore, AnySecretWithoutNulComesBackAsItWasStored) {
  auto store = platform::make_secret_service_store();
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  std::string long_secret;
  while (long_secret.size() < 200000) long_secret += every_byte;
  const std::pair<std::string, std::string> cases[] = {
      {"every byte", every_byte},
      {"lines", "first line\nsecond line\r\n\nlast\n"},
      {"a long one", long_secret},
      {"spaces and quotes", "  \"it's\" \\ $HOME `x` ; | &  "},
      {"a name with\nlines and ümlauts", "x"},
  };
  for (const auto& [name, secret] : cases) {
    auto stored = store->store(name, secret);
    ASSERT_FALSE(stored.has_error()) << name << ": " << stored.error().message();
    auto found = store->lookup(name);
    ASSERT_FALSE(found.has_error()) << name << ": " << found.error().message();
    ASSERT_TRUE(found.value()) << name;
    EXPECT_EQ(found.value()->size(), secret.size()) << name;
    EXPECT_TRUE(*found.value() == secret) << name;
  }
  for (const auto& [name, secret] : cases) {
    ASSERT_FALSE(store->clear(name).has_error()) << name;
    EXPECT_EQ(store->lookup(name).value(), std::nullopt) << name;
  }
}

TEST(SecretServiceStore, CallsFromManyThreadsAtOnceEachGetTheirOwnAnswer) {
  auto store = platform::make_secret_service_store();
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "thread " + std::to_string(i);
      const std::string secret = "secret of " + name;
      if (auto stored = store->store(name, secret); stored.has_error()) {
        failures[i] = stored.error().message();
        return;
      }
      auto found = store->lookup(name);
      if (found.has_error()) {
        failures[i] = found.error().message();
      } else if (found.value() != secret) {
        failures[i] = "another secret came back";
      } else if (auto cleared = store->clear(name); cleared.has_error()) {
        failures[i] = cleared.error().message();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

}  // namespace

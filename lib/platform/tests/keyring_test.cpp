// Runs under tests/with-keyring.sh: a real gnome-keyring on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.h"
#include "store_calls.h"
#include "test_support/delayed_bus.h"
#include "test_support/private_bus.h"
#include "test_support/private_keyring.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Kind = platform::SecretStoreError::Kind;
using testing::HasSubstr;

std::string keyring_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? address : "";
}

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

namespace {

// What the session bus says tells "no secret store on this machine" from "no answer
// yet", on buses of the test's own: a bus on which nothing owns the Secret Service's name
// and no service file can start it has no store; one whose service fails to start, that
// drops the connection in the middle of the call, or that never replies, has given no
// answer. Each call of the store alike.
TEST(SecretServiceStore, WhatTheBusSaysTellsNoStoreFromNoAnswer) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "none");
  std::filesystem::create_directories(dir.path() / "failing");
  test_support::PrivateBus no_service(dir.path() / "none");
  test_support::PrivateBus failing(dir.path() / "failing",
                                   {{"org.freedesktop.secrets", "/bin/false"}});
  test_support::DelayedBus dropping(dir.path() / "dropping", keyring_bus());
  dropping.drop_on("org.freedesktop.secrets");
  test_support::DelayedBus holding(dir.path() / "holding", keyring_bus());
  holding.hold_until(std::chrono::steady_clock::now() + 24h);
  ASSERT_TRUE(no_service.ready() && failing.ready() && dropping.ready() && holding.ready());

  struct Case {
    const char* what;
    std::string address;
    Kind kind;
    std::string message;  // a part of it
  };
  const Case cases[] = {
      {"nothing owns the name, nothing can start it", no_service.address(), Kind::Unavailable,
       "org.freedesktop.secrets was not provided by any .service files"},
      {"the service fails to start", failing.address(), Kind::NoAnswer,
       "Process org.freedesktop.secrets exited with status 1"},
      {"the connection is dropped in the call", dropping.address(), Kind::NoAnswer, ""},
      {"the bus never replies", holding.address(), Kind::NoAnswer,
       "the secret store helper did not answer within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
    auto store = platform::make_secret_service_store(2s);
    for (const auto& operation : secret_store_calls::kOperations) {
      auto error = operation.call(*store);
      ASSERT_TRUE(error) << operation.name;
      EXPECT_EQ(error->kind(), c.kind) << operation.name << ": " << error->message();
      EXPECT_THAT(error->message(), HasSubstr(c.message)) << operation.name;
    }
  }
  EXPECT_GE(dropping.dropped(), 3u) << "every call reached the point where the bus went away";
}

// A session bus that refuses connections at first (a login whose bus is not up yet) is no
// answer; once it takes them, the same store answers from the keyring.
TEST(SecretServiceStore, ABusThatRefusesConnectionsGivesNoAnswerUntilItTakesThem) {
  auto keyring = platform::make_secret_service_store();
  ASSERT_FALSE(keyring->store("late bus", "kept").has_error());
  test_support::TempDir dir;
  test_support::DelayedBus bus(dir.path() / "bus", keyring_bus(),
                               std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(bus.ready());
  test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto store = platform::make_secret_service_store();
  auto refused = store->lookup("late bus");
  ASSERT_TRUE(refused.has_error());
  EXPECT_TRUE(refused.error().no_answer()) << refused.error().message();
  EXPECT_THAT(refused.error().message(), HasSubstr("Connection refused"));

  bus.listen_from(std::chrono::steady_clock::now());
  ASSERT_TRUE(bus.wait_until_listening(20s));
  auto found = store->lookup("late bus");
  ASSERT_FALSE(found.has_error()) << found.error().message();
  EXPECT_EQ(found.value(), "kept");
  ASSERT_FALSE(keyring->clear("late bus").has_error());
}

// A locked keyring (its unlock prompt dismissed, or none that can be shown) refuses: it
// will not store, and a lookup of what it keeps locked is its refusal, not "nothing
// stored". A name it holds nothing under is still nothing. On a keyring of the test's
// own, so that the wrapper's stays unlocked for the other tests.
TEST(SecretServiceStore, ALockedKeyringRefusesAndSaysSo) {
  test_support::TempDir dir;
  test_support::PrivateKeyring keyring(dir.path());
  ASSERT_TRUE(keyring.ready());
  test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  auto store = platform::make_secret_service_store();
  ASSERT_FALSE(store->store("credentials", "kept").has_error());
  ASSERT_EQ(store->lookup("credentials").value(), "kept");

  ASSERT_TRUE(keyring.lock());
  auto locked = store->lookup("credentials");
  ASSERT_TRUE(locked.has_error());
  EXPECT_EQ(locked.error().kind(), Kind::Failed);
  EXPECT_EQ(locked.error().message(), "the secret store keeps the password locked");
  auto stored = store->store("credentials", "new");
  ASSERT_TRUE(stored.has_error());
  EXPECT_EQ(stored.error().kind(), Kind::Failed);
  EXPECT_EQ(stored.error().message(), "Cannot create an item in a locked collection");
  auto nothing = store->lookup("never stored");
  ASSERT_FALSE(nothing.has_error()) << nothing.error().message();
  EXPECT_EQ(nothing.value(), std::nullopt);
}

}  // namespace

// The store's passwords in a real Secret Service; runs under
// lib/platform/tests/with-keyring.sh (gnome-keyring on a private session bus).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "config/all_configs.h"
#include "platform/secret_store.h"
#include "test_support/private_keyring.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace config;
using namespace config::all_configs;

TEST(StoreWithKeyring, PasswordsGoToTheKeyringAndComeBack) {
  test_support::TempDir temp;
  auto secrets = platform::make_secret_service_store();
  Context context{[&]() -> base::Result<fs::path, config::DirectoryError> { return temp.path(); },
                  secrets.get()};

  auto saved = save_config("credentials", Credentials{"me@example.com", "keyring pw"}, context);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(test_support::read_file(temp.path() / "credentials.yml"),
            "---\nemail: me@example.com\npassword: \"\"\n");
  EXPECT_EQ(secrets->lookup("credentials").value(), "keyring pw");
  EXPECT_EQ(load_config<Credentials>("credentials", context).value().value.password, "keyring pw");

  // A password typed into the file moves into the keyring.
  test_support::write_file(temp.path() / "docker_registry_auth.yml",
                           "Credentials:\n  username: bob\n  password: typed\n");
  auto loaded = load_config<DockerRegistryAuth>("docker_registry_auth", context);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->value, (DockerRegistryAuth{DockerCredentials{"bob", "typed"}}));
  EXPECT_EQ(test_support::read_file(temp.path() / "docker_registry_auth.yml"),
            "---\nCredentials:\n  username: bob\n  password: \"\"\n");
  EXPECT_EQ(secrets->lookup("docker_registry_auth").value(), "typed");
}

// A keyring that refuses (its login collection locked, its unlock prompt unanswered) and
// a password written in credentials.yml: the load is no failure. The file's password is
// in force, the file stays as the user wrote it, one WARN names the refusal, and the
// keyring is asked again at the retry, whether or not the file changed.
TEST(StoreWithKeyring, AFilesPasswordThatALockedKeyringRefusesStaysInTheFileAndInForce) {
  test_support::TempDir temp;
  test_support::PrivateKeyring keyring(temp.path() / "keyring");
  ASSERT_TRUE(keyring.ready());
  ASSERT_TRUE(keyring.lock());
  test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  auto secrets = platform::make_secret_service_store();
  base::VirtualClock clock;
  const fs::path dir = temp.path() / "config";
  Context context{
      [&]() -> base::Result<fs::path, config::DirectoryError> { return dir; }, secrets.get(),
      std::make_shared<SecretRetry>(
          SecretRetrySettings{std::chrono::seconds(10), std::chrono::seconds(40)}, &clock)};
  fs::create_directories(dir);
  const std::string typed = "email: me@example.com\npassword: typed in\n";
  test_support::write_file(dir / "credentials.yml", typed);
  base::log::ScopedCapture log;

  AllConfigs configs = load_all_configs(context);
  EXPECT_EQ(configs.credentials.value, (Credentials{"me@example.com", "typed in"}));
  EXPECT_FALSE(configs.credentials.password_unknown());
  ASSERT_TRUE(configs.credentials.password_in_file);
  EXPECT_EQ(test_support::read_file(dir / "credentials.yml"), typed);
  EXPECT_THAT(log.sink().messages(base::log::Level::Warn),
              testing::ElementsAre("The secret store refused the credentials password: Cannot "
                                   "create an item in a locked collection; it stays in its "
                                   "configuration file and in force, asking again in 10 s"));

  log.sink().clear();
  clock.advance(std::chrono::seconds(10));
  reload_changed_configs(configs, context);
  EXPECT_THAT(log.sink().messages(base::log::Level::Debug),
              testing::Contains(testing::HasSubstr(
                  "The secret store still refused the credentials password: Cannot create an "
                  "item in a locked collection; asking again in 20 s")));
  EXPECT_THAT(log.sink().messages(base::log::Level::Warn), testing::ElementsAre());
  EXPECT_EQ(configs.credentials.value.password, "typed in");
  EXPECT_EQ(test_support::read_file(dir / "credentials.yml"), typed);
}

}  // namespace

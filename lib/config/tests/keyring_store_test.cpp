// The store's passwords in a real Secret Service; runs under
// lib/platform/tests/with-keyring.sh (gnome-keyring on a private session bus).
#include <gtest/gtest.h>

#include "config/all_configs.h"
#include "platform/secret_store.h"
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

}  // namespace

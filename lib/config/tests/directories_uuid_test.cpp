/*
 * Checks how the config and log folders are found from HOME and the XDG variables, how a named
 * environment variable can take the place of the log folder, that ensure_dir_exists creates nested
 * folders when run as a coroutine, and how the machine UUID is read and encoded as the instance
 * id. The directory tests set their environment through a ScopedEnv. The UUID test writes a
 * machine-id file into a temporary folder and captures the log to see which reads warn.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/directories.h"
#include "config/uuid.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(Directories, UnderTheXdgFolders) {
  ScopedEnv env;
  env.set("HOME", "/home/ann").unset("XDG_CONFIG_HOME").unset("XDG_DATA_HOME");
  EXPECT_EQ(config::directories::config_dir().value(), "/home/ann/.config/Vorn Compute/config");
  EXPECT_EQ(config::directories::logs_dir().value(),
            "/home/ann/.local/share/Vorn Compute/data/logs");

  // Once set, each XDG variable replaces the HOME-based default for its own folder only: the
  // config folder follows XDG_CONFIG_HOME and the logs follow XDG_DATA_HOME.
  env.set("XDG_CONFIG_HOME", "/cfg").set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(config::directories::config_dir().value(), "/cfg/Vorn Compute/config");
  EXPECT_EQ(config::directories::logs_dir().value(), "/data/Vorn Compute/data/logs");
}

TEST(Directories, BothBasesMustResolve) {
  ScopedEnv env;
  // The configuration folder is given, but the data folder needs a HOME that is relative.
  env.set("HOME", "relative/home").set("XDG_CONFIG_HOME", "/cfg").unset("XDG_DATA_HOME");
  // config_dir fails even though its own base is absolute, so a folder resolves only when both
  // bases do.
  EXPECT_EQ(config::directories::config_dir().error(), config::DirectoryError::project_dir_error());
  EXPECT_EQ(config::directories::logs_dir().error().display(), "Could not find project directory");
}

TEST(Directories, ResolveLogDir) {
  ScopedEnv env;
  env.set("HOME", "/home/ann").unset("XDG_DATA_HOME").unset("XDG_CONFIG_HOME");
  const char* variable = "VORN_TEST_LOG_DIR";
  struct Case {
    const char* what;
    std::optional<std::string> value;
    fs::path want;
  };
  // Only the unset and the not-UTF-8 cases fall back to the default under the data folder. A set
  // value is returned exactly as given, even when it is relative or empty.
  const Case cases[] = {
      {"unset", std::nullopt, "/home/ann/.local/share/Vorn Compute/data/logs"},
      {"set", "/var/log/vorn", "/var/log/vorn"},
      {"relative, unchanged", "logs", "logs"},
      {"empty counts as set", "", ""},
      {"not UTF-8 is ignored", "/var/log/\xff", "/home/ann/.local/share/Vorn Compute/data/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A nullopt value is the unset case.
    env.put(variable, c.value);
    EXPECT_EQ(config::directories::resolve_log_dir(variable).value(), c.want);
  }
}

// Runs the coroutine to its end on a private io_context. use_future makes co_spawn return a
// future, run() drives the work until none is left, and get() then yields the result.
base::Result<void, config::DirectoryError> ensure(const fs::path& path) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, config::directories::ensure_dir_exists(path),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(EnsureDirExists, CreatesWhatIsMissingAndLeavesWhatExists) {
  test_support::TempDir temp;
  const fs::path nested = temp.path() / "a" / "b" / "logs";
  EXPECT_FALSE(ensure(nested).has_error());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(ensure(nested).has_error()) << "an existing folder";

  const fs::path plain = temp.path() / "file";
  test_support::write_file(plain, "x");
  // Anything already at the path counts as existing, so a plain file is accepted and left alone.
  // Creating a folder below it fails with the system's message as a StdIoError.
  EXPECT_FALSE(ensure(plain).has_error()) << "a plain file counts as existing";
  EXPECT_TRUE(fs::is_regular_file(plain));

  auto failed = ensure(plain / "below");
  ASSERT_TRUE(failed.has_error());
  EXPECT_EQ(failed.error().kind(), config::DirectoryError::Kind::StdIoError);
  EXPECT_EQ(failed.error().display(), "Not a directory");
}

TEST(MachineUuid, FromTheMachineIdFile) {
  test_support::TempDir temp;
  const fs::path file = temp.path() / "machine-id";
  const std::array<fs::path, 1> files = {file};
  base::log::ScopedCapture log;

  // Surrounding whitespace and upper-case digits are accepted, and the same 32 hex digits without
  // dashes parse to the same UUID; neither read logs anything.
  test_support::write_file(file, " 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 \n");
  EXPECT_EQ(config::uuid::read_machine_uuid(files).to_string(),
            "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  test_support::write_file(file, "0a1b2c3d4e5f60718293a4b5c6d7e8f9\n");
  EXPECT_EQ(config::uuid::read_machine_uuid(files).to_string(),
            "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_THAT(log.sink().messages(), ElementsAre());

  // An unparsable file and a missing one both give the nil UUID. Each logs one WARN naming the
  // file and VORN_MACHINE_ID.
  test_support::write_file(file, "not-a-uuid\n");
  EXPECT_EQ(config::uuid::read_machine_uuid(files), base::Uuid::nil());
  fs::remove(file);
  EXPECT_EQ(config::uuid::read_machine_uuid(files), base::Uuid::nil());

  auto warnings = log.sink().messages(base::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    EXPECT_THAT(warning, HasSubstr(file.string()));
    EXPECT_THAT(warning, HasSubstr("VORN_MACHINE_ID"));
  }
  EXPECT_EQ(log.sink().entries()[0].target, "config::uuid");
}

// The 16 bytes are 128 bits, which unpadded base64 spreads over 22 six-bit characters. With all
// bits set, the first 21 characters are '_' (63), and the last one holds the final 2 bits followed
// by four zero bits: 110000 = 48, which is 'w'.
TEST(InstanceId, UrlSafeBase64OfTheUuid) {
  EXPECT_EQ(config::uuid::encode_instance_id(base::Uuid::nil()), std::string(22, 'A'));
  base::Uuid::Bytes ones;
  ones.fill(0xFF);
  EXPECT_EQ(config::uuid::encode_instance_id(base::Uuid(ones)), std::string(21, '_') + "w");

  const std::string& id = config::uuid::instance_id();
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Each call returns the same string object, and that string is the encoding of instance_uuid().
  EXPECT_EQ(&config::uuid::instance_id(), &id);
  EXPECT_EQ(config::uuid::encode_instance_id(config::uuid::instance_uuid()), id);
}

}  // namespace

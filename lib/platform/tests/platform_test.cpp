#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/local_zone.h"
#include "platform/machine_id.h"
#include "platform/open_with.h"
#include "platform/read_file.h"
#include "platform/secret_store.h"
#include "platform/user_dirs.h"
#include "store_calls.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::string password_database_home() { return ::getpwuid(::geteuid())->pw_dir; }

TEST(UserDirs, FollowTheXdgVariablesThenHome) {
  struct Case {
    const char* what;
    std::optional<std::string> home, config, data;
    std::optional<std::string> want_config, want_data;  // nullopt: the lookup fails
  };
  const std::string pw = password_database_home();
  const Case cases[] = {
      {"both variables", "/h", "/c", "/d", "/c", "/d"},
      {"home only", "/h", std::nullopt, std::nullopt, "/h/.config", "/h/.local/share"},
      {"empty variables count as unset", "/h", "", "", "/h/.config", "/h/.local/share"},
      {"relative variables are ignored", "/h", "c", "./d", "/h/.config", "/h/.local/share"},
      {"no HOME: password database", std::nullopt, std::nullopt, "/d", pw + "/.config", "/d"},
      {"empty HOME: password database", "", "/c", std::nullopt, "/c", pw + "/.local/share"},
      {"relative HOME does not resolve", "home", std::nullopt, "/d", std::nullopt, std::nullopt},
      {"relative HOME is not needed", "home", "/c", "/d", "/c", "/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.put("HOME", c.home).put("XDG_CONFIG_HOME", c.config).put("XDG_DATA_HOME", c.data);
    auto dirs = platform::user_dirs();
    if (!c.want_config) {
      EXPECT_FALSE(dirs.has_value());
      continue;
    }
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->config_home, fs::path(*c.want_config));
    EXPECT_EQ(dirs->data_home, fs::path(*c.want_data));
  }
}

TEST(RuntimeDir, OnlyAnAbsoluteVariableWithoutFallback) {
  const std::pair<std::optional<std::string>, std::optional<fs::path>> cases[] = {
      {"/run/user/1000", "/run/user/1000"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"run/user", std::nullopt}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env;
    env.put("XDG_RUNTIME_DIR", value).put("HOME", "/h");
    EXPECT_EQ(platform::runtime_dir(), want) << value.value_or("(unset)");
  }
}

TEST(MachineId, FirstReadableFileTrimmed) {
  TempDir dir;
  const fs::path first = dir.path() / "machine-id";
  const fs::path second = dir.path() / "dbus-machine-id";
  const std::array<fs::path, 2> files = {first, second};

  EXPECT_FALSE(platform::read_machine_id(files).has_value()) << "neither file exists";

  write_file(second, "0123456789abcdef0123456789abcdef\n");
  auto id = platform::read_machine_id(files);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->text, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(id->file, second);

  write_file(first, " \n\t");
  EXPECT_EQ(platform::read_machine_id(files)->file, second) << "a blank file is skipped";

  write_file(first, "  0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 \n");
  id = platform::read_machine_id(files);
  EXPECT_EQ(id->text, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(id->file, first);

  fs::remove(first);
  fs::create_directory(first);
  EXPECT_EQ(platform::read_machine_id(files)->file, second) << "a folder is skipped";
}

// The machine's zone has a file to watch; TZ's, which the C library reads once and keeps,
// has none, whatever it names.
TEST(LocalZone, OnlyTheMachinesZoneHasAFileToWatch) {
  test_support::ScopedEnv env;
  env.unset("TZ");
  EXPECT_EQ(platform::local_zone_file(), std::filesystem::path("/etc/localtime"));
  for (const char* zone : {"UTC-2", "Europe/Berlin", ":/etc/localtime", ""}) {
    env.set("TZ", zone);
    EXPECT_EQ(platform::local_zone_file(), std::nullopt) << zone;
  }
}

TEST(ReadFileStart, AtMostTheBoundAndNothingOfWhatCannotBeRead) {
  TempDir dir;
  write_file(dir.path() / "text", "0123456789");
  EXPECT_EQ(platform::read_file_start(dir.path() / "text", 4), "0123");
  EXPECT_EQ(platform::read_file_start(dir.path() / "text", 10), "0123456789");
  EXPECT_EQ(platform::read_file_start(dir.path() / "text", 64), "0123456789");
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(platform::read_file_start(dir.path() / "empty", 64), "");
  EXPECT_FALSE(platform::read_file_start(dir.path() / "missing", 64));
  EXPECT_FALSE(platform::read_file_start(dir.path(), 64)) << "a folder";
}

// The reader's descriptor, seen while it waits on a FIFO for its writer: a program that
// another thread starts meanwhile must not get it.
TEST(ReadFileStart, ReadsThroughACloseOnExecDescriptor) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return platform::read_file_start(fifo, 64); });
  // Opening the writing end waits for the reader's open.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The reader's open has let ours return, but its descriptor may be a moment from being
  // installed, which nothing tells as an event: look every millisecond, for at most 10 s.
  std::optional<bool> reader_close_on_exec;
  for (int tries = 0; !reader_close_on_exec && tries < 10'000; ++tries) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename());
      std::error_code ec;
      if (fd == writer || fs::read_symlink(entry.path(), ec) != fifo) continue;
      reader_close_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    if (!reader_close_on_exec) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  ::close(writer);
  EXPECT_EQ(read.get(), "abc");
  ASSERT_TRUE(reader_close_on_exec.has_value()) << "no reader's descriptor found";
  EXPECT_TRUE(*reader_close_on_exec);
}

class OpenWith : public ::testing::Test {
 protected:
  void SetUp() override {
    // A recording opener first on PATH: it writes its arguments, one a line, and the
    // signals it started with blocked. The mask is read with the shell's builtins alone:
    // a shell blocks every signal while it forks a command, so a grep it started could
    // catch the mask of that moment instead of the one the opener was given.
    write_file(dir_.path() / "xdg-open",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n"
               "while IFS= read -r line; do\n"
               "  case $line in SigBlk*) printf '%s\\n' \"$line\";; esac\n"
               "done < /proc/$$/status >> \"$RECORD\"\n"
               "exit 3\n");
    fs::permissions(dir_.path() / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", dir_.path().string() + ":" + std::getenv("PATH"));
    env_.set("RECORD", (dir_.path() / "record").string());
  }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(OpenWith, StartsTheOpenerWithoutShellAndReapsIt) {
  // The agent's main thread blocks its stop signals; the opener must not inherit that.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);

  std::promise<int> exited;
  const fs::path target = dir_.path() / "a file; $(echo no) 'quoted'.yml";
  auto ec = platform::open_with_default_app(target, [&](int status) { exited.set_value(status); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(ec) << ec.message();

  int status = exited.get_future().get();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(platform::opener_failure(status), "xdg-open exited with status 3");
  EXPECT_EQ(read_file(dir_.path() / "record"), target.string() + "\nSigBlk:\t0000000000000000\n");
}

TEST_F(OpenWith, HowTheOpenerEndedTellsWhetherItFailed) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"exit 0", std::nullopt},
      {"exit 4", "xdg-open exited with status 4"},
      {"kill -9 $$", "xdg-open was ended by signal 9"},
  };
  for (const auto& [body, want] : cases) {
    write_file(dir_.path() / "xdg-open", "#!/bin/sh\n" + body + "\n");
    std::promise<int> exited;
    ASSERT_FALSE(platform::open_with_default_app(dir_.path(),
                                                 [&](int status) { exited.set_value(status); }));
    EXPECT_EQ(platform::opener_failure(exited.get_future().get()), want) << body;
  }
}

TEST_F(OpenWith, MissingOpenerIsAnError) {
  env_.set("PATH", (dir_.path() / "nothing-here").string());
  auto ec = platform::open_with_default_app(dir_.path());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// A Unix socket that is there and takes no connection: a connect to it is refused, as to
// a session bus whose daemon has not started listening yet.
class RefusingSocket {
 public:
  explicit RefusingSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RefusingSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// No session bus configured (no address, and no bus socket in the runtime folder where
// GDBus looks without one) is no secret store: the empty password is an answer. A bus
// that is configured but cannot be reached says nothing of what the store holds: no
// answer, asked again later. Every call of the store alike.
TEST(SecretServiceStore, NoSessionBusIsNoStoreAndOneThatCannotBeReachedGivesNoAnswer) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty-runtime");
  fs::create_directories(dir.path() / "runtime");
  RefusingSocket refusing(dir.path() / "refusing");
  RefusingSocket runtime_bus(dir.path() / "runtime" / "bus");
  ASSERT_TRUE(refusing.bound() && runtime_bus.bound());
  using Kind = platform::SecretStoreError::Kind;
  struct Case {
    const char* what;
    std::optional<std::string> address;  // DBUS_SESSION_BUS_ADDRESS, none: unset
    fs::path runtime;                    // XDG_RUNTIME_DIR
    Kind kind;
  };
  const Case cases[] = {
      {"no address, no bus in the runtime folder", std::nullopt, dir.path() / "empty-runtime",
       Kind::Unavailable},
      {"an empty address", "", dir.path() / "runtime", Kind::Unavailable},
      {"an address whose socket is not there", "unix:path=" + (dir.path() / "absent").string(),
       dir.path() / "empty-runtime", Kind::NoAnswer},
      {"an address whose socket refuses", "unix:path=" + (dir.path() / "refusing").string(),
       dir.path() / "empty-runtime", Kind::NoAnswer},
      {"the runtime folder's bus refuses", std::nullopt, dir.path() / "runtime", Kind::NoAnswer},
      {"an address that is no address", "nonsense", dir.path() / "empty-runtime", Kind::NoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.put("DBUS_SESSION_BUS_ADDRESS", c.address)
        .set("XDG_RUNTIME_DIR", c.runtime.string())
        .unset("DISPLAY");
    auto store = platform::make_secret_service_store();
    for (const auto& operation : secret_store_calls::kOperations) {
      auto error = operation.call(*store);
      ASSERT_TRUE(error) << operation.name;
      EXPECT_EQ(error->kind(), c.kind) << operation.name << ": " << error->message();
    }
  }
}

}  // namespace

// init_telemetry installs the process-wide logging, which lives until the process ends:
// ctest runs every case in a process of its own.
#include "telemetry/telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/run_time.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::log::Level;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

using InitResult = base::Result<std::vector<telemetry::WriterGuard>, telemetry::TelemetryError>;

InitResult init(std::optional<std::string> level) {
  // A runtime with one thread runs the coroutine to completion; the settings are left at their
  // defaults.
  base::RunTime run_time(1);
  return run_time.block_on(telemetry::init_telemetry("vorn-worker", std::move(level)));
}

std::set<std::string> prefixes(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    // Cuts at the last '.', so "vorn-worker-bunyan.2024-04-09-13" gives "vorn-worker-bunyan"; a
    // name without a dot stays whole, since substr with npos takes everything.
    names.insert(name.substr(0, name.rfind('.')));
  }
  return names;
}

std::string only_file(const fs::path& dir, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.substr(0, name.rfind('.')) == prefix) return read_file(entry.path());
  }
  // Kept apart from "" so that an absent file fails a test that expects an empty one.
  return "<missing>";
}

// Standard output of this process goes to a file while the object lives.
class CapturedStdout {
 public:
  explicit CapturedStdout(fs::path path) : path_(std::move(path)) {
    // The real standard output is kept so it can be put back; dup2 then points descriptor 1 at the
    // truncated file, where the console destination writes.
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  std::string text() {
    // Restores first so that this object writes nothing more to the file before it is read.
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    // Makes restoring idempotent, for text() followed by the destructor.
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

class Init : public testing::Test {
 protected:
  TempDir dir_;
  // Each case starts with the filter variable unset.
  ScopedEnv env_{telemetry::kFilterVariable, std::nullopt};
};

// Even with "off" the three files of the current hour are created, empty, and the three missing
// directory levels are made.
TEST_F(Init, OffStillCreatesTheThreeFilesOfTheHourInADeepNewDirectory) {
  fs::path logs = dir_.path() / "a" / "b" / "c";
  env_.set(telemetry::kLogDirVariable, logs.string());
  auto guards = init("off");
  ASSERT_TRUE(guards) << guards.error().display();
  // Four guards: the console and the three files.
  EXPECT_EQ(guards->size(), 4u);
  VORN_ERROR("vorn_desktop", "nobody hears this");
  // Dropping the guards shuts each writer down, which writes and flushes what it queued before the
  // files are read.
  guards->clear();
  EXPECT_EQ(prefixes(logs),
            (std::set<std::string>{"vorn-worker", "vorn-worker-bunyan", "vorn-worker-bunyan-err"}));
  for (const char* prefix : {"vorn-worker", "vorn-worker-bunyan", "vorn-worker-bunyan-err"}) {
    EXPECT_EQ(only_file(logs, prefix), "") << prefix;
  }
}

TEST_F(Init, WarnReachesConsoleTextAndJsonButOnlyErrorsReachTheErrorFile) {
  // NO_COLOR set to "1" turns colour off, so the console text can be compared byte for byte.
  env_.set(telemetry::kLogDirVariable, dir_.path().string()).set("NO_COLOR", "1");
  CapturedStdout console(dir_.path() / "console.out");
  auto guards = init("warn");
  ASSERT_TRUE(guards) << guards.error().display();
  VORN_INFO("vorn_desktop", "not recorded");
  VORN_WARN("vorn_desktop", "a warning");
  VORN_ERROR("vorn_desktop", "an error");
  guards->clear();
  EXPECT_EQ(console.text(), " WARN vorn_desktop: a warning\nERROR vorn_desktop: an error\n");
  std::string text = only_file(dir_.path(), "vorn-worker");
  EXPECT_NE(text.find(" WARN vorn_desktop: a warning\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  std::string json = only_file(dir_.path(), "vorn-worker-bunyan");
  std::string errors = only_file(dir_.path(), "vorn-worker-bunyan-err");
  // In the JSON line the level is numeric: 40 for warn, 50 for error.
  EXPECT_NE(json.find(R"("msg":"a warning","level":40)"), std::string::npos) << json;
  EXPECT_EQ(errors.find("a warning"), std::string::npos) << errors;
  EXPECT_NE(errors.find(R"("msg":"an error","level":50)"), std::string::npos) << errors;
}

TEST_F(Init, ConsoleHasColourUnlessNoColorIsSetNonEmpty) {
  // An empty NO_COLOR counts as not set, so colour stays on.
  env_.set(telemetry::kLogDirVariable, dir_.path().string()).set("NO_COLOR", "");
  CapturedStdout console(dir_.path() / "console.out");
  auto guards = init("error");
  ASSERT_TRUE(guards);
  VORN_ERROR("vorn_desktop", "red");
  guards->clear();
  // The console does not ask whether it is a terminal: a file gets the colours too.
  EXPECT_EQ(console.text(), "\x1b[31mERROR\x1b[0m \x1b[2mvorn_desktop:\x1b[0m red\n");
  EXPECT_EQ(only_file(dir_.path(), "vorn-worker").find('\x1b'), std::string::npos);
}

TEST_F(Init, WithoutALevelTheFilterVariableDecidesElseInfo) {
  env_.set(telemetry::kLogDirVariable, dir_.path().string())
      .set(telemetry::kFilterVariable, "provider=debug");
  auto guards = init(std::nullopt);
  ASSERT_TRUE(guards);
  // "provider=debug" alone names no default, so even an error for vorn_desktop is refused.
  EXPECT_TRUE(base::log::enabled(Level::Debug, "provider::worker"));
  EXPECT_FALSE(base::log::enabled(Level::Error, "vorn_desktop"));
}

TEST_F(Init, WithoutALevelOrVariableTheFilterIsInfo) {
  env_.set(telemetry::kLogDirVariable, dir_.path().string());
  auto guards = init(std::nullopt);
  ASSERT_TRUE(guards);
  EXPECT_TRUE(base::log::enabled(Level::Info, "vorn_desktop"));
  EXPECT_FALSE(base::log::enabled(Level::Debug, "vorn_desktop"));
}

// An explicit level takes precedence over a filter variable of "trace".
TEST_F(Init, AGivenLevelIgnoresTheFilterVariable) {
  env_.set(telemetry::kLogDirVariable, dir_.path().string())
      .set(telemetry::kFilterVariable, "trace");
  auto guards = init("error");
  ASSERT_TRUE(guards);
  EXPECT_FALSE(base::log::enabled(Level::Warn, "vorn_desktop"));
}

TEST_F(Init, AnEmptyDirectoryVariableMeansTheWorkingDirectory) {
  // An empty directory is not created; the working directory is changed before init and restored
  // after, so the files land in the temporary directory.
  env_.set(telemetry::kLogDirVariable, "");
  fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto guards = init("error");
  fs::current_path(before);
  ASSERT_TRUE(guards) << guards.error().display();
  EXPECT_EQ(prefixes(dir_.path()),
            (std::set<std::string>{"vorn-worker", "vorn-worker-bunyan", "vorn-worker-bunyan-err"}));
}

TEST_F(Init, SetUpFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(ScopedEnv&, const fs::path&)> prepare;
    std::optional<std::string> level;
    const char* message;
  };
  // Each failure ends before anything is installed, so one process can try them all.
  const Case cases[] = {
      {"plain file at the directory",
       [](ScopedEnv& env, const fs::path& dir) {
         test_support::write_file(dir / "file", "x");
         env.set(telemetry::kLogDirVariable, (dir / "file").string());
       },
       "error", "initializing rolling file appender failed"},
      {"directory under a plain file",
       [](ScopedEnv& env, const fs::path& dir) {
         test_support::write_file(dir / "file", "x");
         env.set(telemetry::kLogDirVariable, (dir / "file" / "logs").string());
       },
       "error", "failed to ensure log dir existence"},
      {"no per-user folders",
       [](ScopedEnv& env, const fs::path&) {
         env.unset(telemetry::kLogDirVariable).set("HOME", "relative").unset("XDG_DATA_HOME");
       },
       "error", "failed to determine the logs directory"},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv per case, so changes from one case do not carry over to the next.
    ScopedEnv env;
    c.prepare(env, dir_.path());
    auto guards = init(c.level);
    ASSERT_FALSE(guards) << c.name;
    EXPECT_EQ(guards.error().message, c.message) << c.name << ": " << guards.error().display();
  }
}

TEST_F(Init, AFilterThatDoesNotParseIsRefused) {
  env_.set(telemetry::kLogDirVariable, dir_.path().string());
  // Two "=" in one directive make the text fail to parse.
  auto guards = init("vorn_desktop=info=debug");
  ASSERT_FALSE(guards);
  EXPECT_EQ(guards.error().message, "error parsing log level string");
}

TEST_F(Init, ASecondCallFails) {
  env_.set(telemetry::kLogDirVariable, dir_.path().string());
  auto first = init("error");
  // The first call's guards stay alive, so its sink is still installed when the second call fails
  // at the once-flag.
  ASSERT_TRUE(first);
  auto second = init("error");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "the logging bridge must be valid");
}

}  // namespace

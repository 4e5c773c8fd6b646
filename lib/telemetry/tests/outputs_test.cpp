/*
 * Tests the telemetry outputs: an hourly rolling text file, a JSON file with an errors-only
 * companion, and a console destination, all fed through one filter and timed by a virtual clock so
 * the hour changes when a test says. The Outputs fixture builds them with an in-memory console. It
 * logs a record only when the sink enables it. It waits for the writer threads to reach each file
 * before moving the clock, because those threads read the clock when they write. Further tests
 * open a rolling file in a folder made to run out of space, and check that the queued writer drops
 * new lines when full and that a stuck writer's guard gives up quickly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "json/reader.h"
#include "outputs.h"
#include "rolling_file.h"
#include "test_support/file_wait.h"
#include "test_support/temp_dir.h"
#include "writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::log::Level;
using base::log::Record;
using test_support::read_file;
using test_support::TempDir;

// A UTC instant on the one fixed day every test here uses; the rolling file names take their hour
// from it.
system_clock::time_point at(int h, int m, int s) {
  return sys_days{year{2024} / 4 / 9} + hours(h) + minutes(m) + seconds(s);
}

// Lines kept in memory; writes can be held back until the test lets them go.
class MemoryDestination final : public telemetry::Destination {
 public:
  // State shared between the test and a destination that may run on a writer thread: `held` keeps
  // write() blocked until the test clears it, and `writing` tells the test that a write has begun.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool held = false;
    bool writing = false;
  };
  explicit MemoryDestination(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void write(std::string_view line) override {
    std::unique_lock lock(shared_->mutex);
    // Announced before blocking, so a test can tell that the writer thread has taken a line off
    // its queue even while `held` keeps it from finishing.
    shared_->writing = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return !shared_->held; });
    // Stored only after release, so `lines` holds just what got through, in the order written.
    shared_->lines.emplace_back(line);
    shared_->changed.notify_all();
  }
  void flush() override {}

 private:
  std::shared_ptr<Shared> shared_;
};

// A set, so comparisons do not depend on the order in which the directory lists its entries.
std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Splits the file's text at each '\n', dropping the separators.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Waits until the file holds `count` lines: the writer threads read the clock when they
// write, so a test moves the clock only after they have.
void wait_lines(const fs::path& path, std::size_t count) {
  // Passes the log directory rather than the file to wait_for_change_in, since the file may not
  // exist yet, and gives up after ten seconds.
  test_support::wait_for_change_in(
      path.parent_path(), [&] { return lines_of(path).size() >= count; }, seconds(10));
}

class Outputs : public testing::Test {
 protected:
  // Fixed name, host and pid, colour off, the fixture's virtual clock and the in-memory console
  // make every output line comparable byte for byte; a filter text that does not parse, or outputs
  // that fail to build, fail the test.
  void make(const char* filter_text, std::size_t capacity = 128'000) {
    auto filter = telemetry::Filter::parse(filter_text);
    ASSERT_TRUE(filter);
    auto outputs = telemetry::make_outputs(telemetry::OutputOptions{
        .name = "vorn-worker",
        .directory = dir_.path() / "logs",
        .filter = std::move(*filter),
        .color = false,
        .console = std::make_unique<MemoryDestination>(console_),
        .hostname = "host-1",
        .pid = 77,
        .clock = &clock_,
        .queue_capacity = capacity,
    });
    ASSERT_TRUE(outputs) << outputs.error().display();
    outputs_ = std::move(*outputs);
  }
  void log(Level level, std::string_view message, std::string_view target = "vorn_desktop") {
    if (outputs_.sink->enabled(level, target)) {
      outputs_.sink->write(Record{level, target, "main.cpp", 7, message});
    }
  }
  // Dropping the guards writes out everything queued.
  void finish() { outputs_.guards.clear(); }
  // Both files of the hour `stamp` hold `count` lines.
  void settle(const std::string& stamp, std::size_t count) {
    wait_lines(file("vorn-worker." + stamp), count);
    wait_lines(file("vorn-worker-bunyan." + stamp), count);
  }
  fs::path file(const std::string& name) { return dir_.path() / "logs" / name; }

  TempDir dir_;
  // One second before an hour boundary, so advancing by one second crosses into the next hour.
  base::VirtualClock clock_{at(13, 59, 59)};
  std::shared_ptr<MemoryDestination::Shared> console_ =
      std::make_shared<MemoryDestination::Shared>();
  telemetry::Outputs outputs_;
};

// Hours 13 and 14 each get a text file and a JSON file. After two silent hours, only hour 16 gets
// new files. The error file exists for the start-up hour and for hour 16, which holds the error,
// but not for hour 14, which had none.
TEST_F(Outputs, RotateOnTheHourInUtcAndLeaveNoFileForASilentHour) {
  make("info");
  log(Level::Info, "before");
  // Both writers must have stamped "before" before the clock moves, or they could read the later
  // hour and put it in the wrong file.
  settle("2024-04-09-13", 1);
  clock_.advance(seconds(1));  // 14:00:00
  log(Level::Info, "after");
  settle("2024-04-09-14", 1);
  clock_.advance(hours(2));  // nothing written in hour 15
  log(Level::Error, "later");
  finish();

  EXPECT_EQ(file_names(dir_.path() / "logs"),
            (std::set<std::string>{
                "vorn-worker.2024-04-09-13", "vorn-worker.2024-04-09-14",
                "vorn-worker.2024-04-09-16", "vorn-worker-bunyan.2024-04-09-13",
                "vorn-worker-bunyan.2024-04-09-14", "vorn-worker-bunyan.2024-04-09-16",
                "vorn-worker-bunyan-err.2024-04-09-13", "vorn-worker-bunyan-err.2024-04-09-16"}));
  EXPECT_EQ(read_file(file("vorn-worker.2024-04-09-13")),
            "2024-04-09T13:59:59.000000Z  INFO vorn_desktop: before\n");
  EXPECT_EQ(read_file(file("vorn-worker.2024-04-09-14")),
            "2024-04-09T14:00:00.000000Z  INFO vorn_desktop: after\n");
  EXPECT_EQ(read_file(file("vorn-worker-bunyan.2024-04-09-14")),
            R"({"v":0,"name":"vorn-worker","msg":"after","level":30,"hostname":"host-1","pid":77,)"
            R"("time":"2024-04-09T14:00:00Z","target":"vorn_desktop","line":7,"file":"main.cpp"})"
            "\n");
  // The start-up hour's error file exists, empty; the error went to hour 16's.
  EXPECT_EQ(read_file(file("vorn-worker-bunyan-err.2024-04-09-13")), "");
  // The console line carries no time, and the level word is right-aligned in five characters.
  EXPECT_EQ(console_->lines,
            (std::vector<std::string>{" INFO vorn_desktop: before\n", " INFO vorn_desktop: after\n",
                                      "ERROR vorn_desktop: later\n"}));
}

// The trace filter lets every level through, yet only the two errors are copied to the error file,
// identical to their lines in the main JSON file.
TEST_F(Outputs, ErrorFileHoldsTheJsonFilesErrorsOnly) {
  make("trace");
  log(Level::Trace, "t");
  log(Level::Debug, "d");
  log(Level::Info, "i");
  log(Level::Warn, "w");
  log(Level::Error, "e1");
  log(Level::Error, "e2");
  finish();
  auto all = lines_of(file("vorn-worker-bunyan.2024-04-09-13"));
  auto errors = lines_of(file("vorn-worker-bunyan-err.2024-04-09-13"));
  ASSERT_EQ(all.size(), 6u);
  // Same keys and values; only "time" is read by each output itself (equal here: the
  // virtual clock stands still).
  EXPECT_EQ(errors, (std::vector<std::string>{all[4], all[5]}));
  for (const auto& line : errors) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed);
    // 50 is the level number the JSON lines give to errors.
    EXPECT_EQ(parsed->find("level")->as_unsigned(), 50u);
  }
}

// The default level warn drops info from vorn_desktop, while the provider::worker directive lets
// info from a target beneath it through; the dropped record reaches neither the files nor the
// console.
TEST_F(Outputs, TheFilterIsConsultedBeforeAnyOutput) {
  make("warn,provider::worker=info");
  log(Level::Info, "dropped");
  log(Level::Info, "kept", "provider::worker::client");
  log(Level::Warn, "warned");
  finish();
  EXPECT_EQ(lines_of(file("vorn-worker.2024-04-09-13")).size(), 2u);
  EXPECT_EQ(console_->lines, (std::vector<std::string>{" INFO provider::worker::client: kept\n",
                                                       " WARN vorn_desktop: warned\n"}));
  // The warning does not reach the error file, which takes errors only.
  EXPECT_EQ(read_file(file("vorn-worker-bunyan-err.2024-04-09-13")), "");
}

TEST_F(Outputs, ALogDirectoryThatDisappearedIsMadeAgainAtTheNextHour) {
  make("info");
  log(Level::Info, "first");
  settle("2024-04-09-13", 1);
  // The whole log directory vanishes mid-hour; the line written after the hour changes must still
  // reach a file in a directory made again.
  fs::remove_all(dir_.path() / "logs");
  clock_.advance(seconds(1));
  log(Level::Info, "second");
  finish();
  EXPECT_EQ(read_file(file("vorn-worker.2024-04-09-14")),
            "2024-04-09T14:00:00.000000Z  INFO vorn_desktop: second\n");
}

// A plain file where the log directory should be makes open_rolling_file fail at once with a fixed
// message.
TEST(RollingFile, APlainFileInPlaceOfTheDirectoryFailsTheFirstOpen) {
  TempDir dir;
  test_support::write_file(dir.path() / "logs", "not a folder");
  base::VirtualClock clock{at(13, 0, 0)};
  auto file = telemetry::open_rolling_file(dir.path() / "logs", "vorn-worker", clock);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "initializing rolling file appender failed");
}

// A disk that fills while the log is written, made two ways: a tmpfs folder of 256 KiB
// (where this process may mount one) and a file size limit, which cuts a write short at
// the limit as a full disk does. Writes fail while it is full, and go on once space
// returns; what reaches the file is whole lines only, each one a record written.
class FullFolder {
 public:
  virtual ~FullFolder() = default;
  virtual const fs::path& dir() const = 0;
  // Leaves no room for the next writes to the log file, or gives it back.
  virtual void fill() = 0;
  virtual void make_room() = 0;
};

// Mounting needs privileges; where mount fails the folder stays a plain directory and mounted()
// reports false, so the test leaves it out.
class FullTmpfs final : public FullFolder {
 public:
  explicit FullTmpfs(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~FullTmpfs() override {
    // MNT_DETACH unmounts lazily, so a file still open inside does not stop the unmount.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& dir() const override { return dir_; }
  void fill() override {
    // A file that takes what the folder has left.
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes 4 KiB blocks until the stream fails, which on the 256 KiB tmpfs happens once it is
    // full.
    while (filler.write(block.data(), block.size())) {
    }
  }
  void make_room() override { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

class FileSizeLimit final : public FullFolder {
 public:
  // With SIGXFSZ ignored, a write past the limit fails instead of killing the process; the limit
  // in force now is saved for make_room and the destructor.
  explicit FileSizeLimit(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
  }
  ~FileSizeLimit() override { ::setrlimit(RLIMIT_FSIZE, &old_); }
  const fs::path& dir() const override { return dir_; }
  void fill() override {
    // Room for a few more records, the next ones cut short.
    std::uintmax_t size = 0;
    // The limit applies per file, so the sum of the folder's file sizes bounds the log file's size
    // from above; 1000 bytes more lets only a few records through.
    for (const auto& entry : fs::directory_iterator(dir_)) size += fs::file_size(entry.path());
    rlimit small = old_;
    // Only the soft limit shrinks, so make_room can raise it back to the saved value.
    small.rlim_cur = size + 1000;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  void make_room() override { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  fs::path dir_;
  rlimit old_{};
};

TEST(RollingFile, AFullFolderLeavesWholeLinesOnly) {
  TempDir temp;
  FullTmpfs tmpfs(temp.path() / "tmpfs");
  FileSizeLimit limit(temp.path() / "limited");
  // The size-limit folder always runs; the tmpfs one only where mounting worked.
  std::vector<FullFolder*> folders = {&limit};
  if (tmpfs.mounted()) {
    folders.push_back(&tmpfs);
  } else {
    std::printf("no tmpfs could be mounted here: the file size limit only\n");
  }
  for (FullFolder* folder : folders) {
    SCOPED_TRACE(folder->dir().filename().string());
    base::VirtualClock clock(at(13, 0, 0));
    auto file = telemetry::open_rolling_file(folder->dir(), "vorn-worker-bunyan", clock);
    ASSERT_TRUE(file);
    std::set<std::string> written;
    auto record = [&](int i) {
      // Records of several lengths, so that the folder fills inside one of them.
      std::string line = fmt::format(R"({{"v":0,"name":"vorn-worker","msg":"record {} {}"}})", i,
                                     std::string(static_cast<std::size_t>(37 * i % 500), 'r'));
      // Remembering every line handed to write lets the check below tell a whole record from a
      // fragment.
      written.insert(line);
      (*file)->write(line + "\n");
    };
    int i = 0;
    // Twenty records with room, three hundred while full, then twenty once room returns; i ends at
    // 340.
    for (; i < 20; ++i) record(i);
    folder->fill();
    for (; i < 320; ++i) record(i);
    folder->make_room();
    for (; i < 340; ++i) record(i);
    // Destroys the rolling file before its contents are read.
    file->reset();

    const std::string text = read_file(folder->dir() / "vorn-worker-bunyan.2024-04-09-13");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::size_t lines = 0;
    std::size_t unreadable = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) {
      // A line counts only if it parses as JSON and equals a record written; a write cut short
      // fails one check or the other.
      const bool readable = json::parse(line).has_value() && written.contains(line);
      unreadable += !readable;
      EXPECT_TRUE(readable) << line.substr(0, 120);
    }
    std::printf("%s: %zu lines of %d records, %zu that do not read\n",
                folder->dir().filename().c_str(), lines, i, unreadable);
    // Fewer lines than records shows that writes were refused while the folder was full.
    EXPECT_LT(lines, 340u) << "the folder never filled";
    // Record 339 is the last one written; finding it shows writing resumed after make_room.
    EXPECT_THAT(text, testing::HasSubstr("record 339 ")) << "nothing came once space returned";
  }
}

// Queue of two with the destination held: "a" leaves the queue for the blocked write, "b" and "c"
// fill it, and "d" and "e" are dropped without blocking the caller.
TEST(Writer, AFullQueueDropsTheNewestLineWithoutWaiting) {
  auto shared = std::make_shared<MemoryDestination::Shared>();
  shared->held = true;
  auto writer = telemetry::start_writer(std::make_unique<MemoryDestination>(shared), 2);
  ASSERT_TRUE(writer);
  telemetry::WriterGuard guard(*writer);

  (*writer)->push("a\n");
  {
    // The writer thread has taken "a" and hangs in its write: the queue is empty again.
    std::unique_lock lock(shared->mutex);
    // The writer thread now sits inside write() with "a", so the queue is empty before the four
    // pushes.
    ASSERT_TRUE(shared->changed.wait_for(lock, seconds(10), [&] { return shared->writing; }));
  }
  auto start = steady_clock::now();
  for (const char* line : {"b\n", "c\n", "d\n", "e\n"}) (*writer)->push(line);
  EXPECT_LT(steady_clock::now() - start, seconds(1));
  EXPECT_EQ((*writer)->dropped(), 2u);

  {
    std::lock_guard lock(shared->mutex);
    shared->held = false;
  }
  shared->changed.notify_all();
  // Releasing the destination first lets the old guard drain the queue as it is replaced, so
  // exactly a, b and c arrive.
  guard = telemetry::WriterGuard(nullptr);  // writes out what is queued, then ends
  EXPECT_EQ(shared->lines, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

// Queue of one, already full behind a held write: the guard cannot queue its shutdown signal, so
// it prints a message and returns in under a second instead of waiting.
TEST(Writer, AGuardWhoseWriterIsStuckGivesUpAndSaysSo) {
  auto shared = std::make_shared<MemoryDestination::Shared>();
  shared->held = true;
  auto writer = telemetry::start_writer(std::make_unique<MemoryDestination>(shared), 1);
  ASSERT_TRUE(writer);
  (*writer)->push("a\n");
  {
    std::unique_lock lock(shared->mutex);
    ASSERT_TRUE(shared->changed.wait_for(lock, seconds(10), [&] { return shared->writing; }));
  }
  (*writer)->push("b\n");  // fills the queue

  // The guard reports the failure on stdout, captured here so its text can be checked.
  testing::internal::CaptureStdout();
  auto start = steady_clock::now();
  { telemetry::WriterGuard guard(*writer); }
  auto waited = steady_clock::now() - start;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(waited, seconds(1));
  EXPECT_EQ(out, "Failed to send shutdown signal to logging worker. Error: Shutdown\n");

  // The writer goes on once its destination does.
  {
    std::lock_guard lock(shared->mutex);
    shared->held = false;
  }
  // Once released, the writer still writes both lines, so the guard giving up lost nothing that
  // was queued.
  shared->changed.notify_all();
  std::unique_lock lock(shared->mutex);
  EXPECT_TRUE(
      shared->changed.wait_for(lock, seconds(10), [&] { return shared->lines.size() == 2; }));
}

}  // namespace

// Job files without a real engine: the chunked upload of a byte source to a bucket key
// with its end mark, the copy into a container where no engine is needed (an empty
// listing, a key with a NUL byte), a copy out of an archive that a fake engine streams,
// and the clean-up's handling of every container that it cannot or must not remove, on
// a fake engine.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/blocking_job.h"
#include "base/run_time.h"
#include "execution/blocking.h"
#include "execution/files/copy_from_container.h"
#include "execution/files/copy_into_container.h"
#include "execution/files/stream_to_bucket.h"
#include "provider/execution/cleanup.h"
#include "task_fixture.h"
#include "test_support/fake_engine.h"
#include "test_support/temp_dir.h"

namespace provider::execution::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using test_support::Reply;
using ::testing::ElementsAre;

// Gives `content` in reads of at most `read_size` bytes; the read after `fail_after`
// reads fails.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string content, std::size_t read_size, std::size_t fail_after = SIZE_MAX)
      : content_(std::move(content)), read_size_(read_size), fail_after_(fail_after) {}

  asio::awaitable<base::Result<std::size_t, base::IoError>> read(std::span<char> out) override {
    if (reads_++ == fail_after_) co_return base::IoError::from_errno(EIO, "reading the source");
    std::size_t n = std::min({out.size(), read_size_, content_.size() - offset_});
    std::copy_n(content_.data() + offset_, n, out.data());
    offset_ += n;
    co_return n;
  }

 private:
  std::string content_;
  std::size_t read_size_;
  std::size_t fail_after_;
  std::size_t reads_ = 0;
  std::size_t offset_ = 0;
};

std::string letters(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// A tar archive (pax headers) of these entries, as libarchive writes it: regular files with
// their content, or symbolic links to the given target.
struct TarEntry {
  std::string name;
  std::string content = {};
  std::string link_to = {};  // a symbolic link when not empty
};

std::string tar_of(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buffer, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    if (e.link_to.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    } else {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_to.c_str());
    }
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `bytes` in chunks of `size`, as the engine streams an archive.
std::vector<std::string> chunks_of(const std::string& bytes, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
  return out;
}

// A stop while a job of a copy runs on the blocking pool: the run time is shut down under
// it, the frame that waited goes with the run time, and the job's end touches neither.
TEST(BlockingPoolTest, AJobStillRunningAtTheRunTimesShutDownEndsIntoNothing) {
  base::Event started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> resumed{false};
  {
    auto run_time = base::RunTime::on_calling_thread();
    auto waiting = [&]() -> asio::awaitable<void> {
      auto job = [&started, released]() -> base::Result<bool, base::IoError> {
        started.set();
        released.wait();
        return true;
      };
      auto done = co_await run_blocking<bool>(std::move(job));
      resumed = true;
    };
    auto handle = base::spawn(run_time->executor(), waiting());
    run_time->block_on(started.wait());
    run_time->shutdown();
    EXPECT_TRUE(handle.is_finished()) << "the waiting frame outlived its run time";
  }
  release.set_value();
  EXPECT_TRUE(
      base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_FALSE(resumed.load());
}

class FileCopyTest : public TaskFixture {
 protected:
  template <class T>
  T on_run_time(asio::awaitable<T> a) {
    return base::spawn(run_time.executor(), std::move(a)).join_blocking().value();
  }

  base::Result<void, ProviderError> stream(const std::string& key, std::string content,
                                           std::size_t fail_after = SIZE_MAX) {
    auto source = std::make_unique<StringSource>(std::move(content), 16384, fail_after);
    return on_run_time(stream_to_bucket(JobBucket(session(), kBucketId, quick_delivery()), key,
                                        std::move(source), 16384));
  }

  // Tries again after milliseconds, and gives up long after any fault a test scripts.
  static vornlib::DeliverySettings quick_delivery() {
    vornlib::DeliverySettings d;
    d.first_delay = std::chrono::milliseconds(1);
    d.max_delay = std::chrono::milliseconds(10);
    d.give_up_after = std::chrono::seconds(30);
    return d;
  }

  // The sizes of the data requests to the key's path, then "eof" for each end mark.
  std::vector<std::string> uploads(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method != "PUT") continue;
      if (r.path == path) out.push_back(std::to_string(r.body.size()));
      if (r.path == path + "/eof") out.push_back("eof");
    }
    return out;
  }

  std::vector<std::string> stream_log() const {
    std::vector<std::string> out;
    for (const auto& e : log->entries()) {
      if (e.target == "provider::util::stream") out.push_back(e.message);
    }
    return out;
  }

  // Settings whose engine socket does not exist.
  ExecutionSettings no_engine() const {
    ExecutionSettings s;
    s.client.emplace();
    s.client->socket_path = (fs::temp_directory_path() / "vorn-no-engine.sock").string();
    s.temp_dir = fs::temp_directory_path();
    return s;
  }
};

TEST_F(FileCopyTest, WholeChunksThenTheEndMark) {
  struct Case {
    std::string key;
    std::size_t size;
    std::vector<std::string> uploads;
  };
  const std::vector<Case> cases = {
      {"a", 40000, {"16384", "16384", "7232", "eof"}},
      {"b", 16384, {"16384", "eof"}},
      {"c", 0, {"eof"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    log->clear();
    auto sent = stream(c.key, letters(c.size));
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(server.content(kBucketId, c.key), letters(c.size));
    EXPECT_TRUE(server.has_eof(kBucketId, c.key));
    EXPECT_EQ(uploads("/buckets/7/" + c.key), c.uploads);
    EXPECT_THAT(stream_log(),
                ElementsAre(fmt::format("Closing '{}' normally", c.key),
                            fmt::format("Closed '{}', {} bytes sent", c.key, c.size)));
  }
}

// A chunk the server refuses for good (a 4xx: a 5xx is tried again).
TEST_F(FileCopyTest, AFailedChunkStillEndsTheKey) {
  server.on("PUT", "/buckets/7/out")
      .reply(Reply::empty(200))
      .then(Reply::empty(200))
      .then(Reply::text(403, "bucket closed"));
  auto sent = stream("out", letters(40000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ProviderError::Kind::VornLibError);
  EXPECT_EQ(uploads("/buckets/7/out"), (std::vector<std::string>{"16384", "16384", "7232", "eof"}));
  EXPECT_TRUE(server.has_eof(kBucketId, "out"));
  auto lines = stream_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Closing 'out' due to error: " + sent.error().display());
  EXPECT_EQ(lines[1], "Closed 'out', 32768 bytes sent");
  EXPECT_EQ(log->messages(Level::Error), std::vector<std::string>{lines[0]});
}

TEST_F(FileCopyTest, AFailedReadStillEndsTheKey) {
  auto sent = stream("out", letters(40000), 1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ProviderError::Kind::StdIoError);
  EXPECT_EQ(uploads("/buckets/7/out"), (std::vector<std::string>{"16384", "eof"}));
  EXPECT_THAT(stream_log(), ElementsAre("Closing 'out' due to error: " + sent.error().display(),
                                        "Closed 'out', 16384 bytes sent"));
}

// A key without its end mark leaves its reader waiting: the upload is no success.
TEST_F(FileCopyTest, AFailedEndMarkFailsTheUpload) {
  server.on("PUT", "/buckets/7/out/eof").reply(Reply::text(403, "bucket closed"));
  auto sent = stream("out", letters(100));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ProviderError::Kind::VornLibError);
  EXPECT_EQ(server.content(kBucketId, "out"), letters(100));
  EXPECT_THAT(stream_log(), ElementsAre("Closing 'out' normally",
                                        "EOF for 'out' not sent: " + sent.error().display()));
}

TEST_F(FileCopyTest, AnEmptyListingNeedsNoEngine) {
  auto copied = on_run_time(copy_into_container(
      "no-such-container", JobBucket(session(), kBucketId), "jobs/7/in", "/data", no_engine()));
  EXPECT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(bucket_requests(), std::vector<std::string>{"GET /buckets/7/jobs%2F7%2Fin/list"});
}

// The name would end early at the NUL byte inside the archive, so the file would land
// under another name: refused before it is fetched.
TEST_F(FileCopyTest, AKeyWithANulByteIsRefused) {
  server.on("GET", "/buckets/7/in/list")
      .reply(Reply::json(200, R"({"files":[{"name":"in/a\u0000b"}]})"));
  auto copied = on_run_time(
      copy_into_container("job-1", JobBucket(session(), kBucketId), "in", "/data", no_engine()));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), ProviderError::Kind::InvalidArgument);
  EXPECT_EQ(copied.error().display(), R"(InvalidArgument: Path holds a NUL byte: "data/a\0b")");
  EXPECT_EQ(bucket_requests(), std::vector<std::string>{"GET /buckets/7/in/list"});
}

// A copy to or from the key "." or ".." would land on another route: refused before
// anything reaches the server, the end mark included.
TEST_F(FileCopyTest, DotKeysAreRefusedBeforeAnythingIsSent) {
  for (std::string key : {".", ".."}) {
    SCOPED_TRACE(key);
    const std::string text = "InvalidArgument: the bucket key \"" + key +
                             "\" is a dot segment, which would address another route than its own";
    auto sent = stream(key, letters(100));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), text);
    auto copied = on_run_time(
        copy_into_container("job-1", JobBucket(session(), kBucketId), key, "/data", no_engine()));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(), text);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(server.keys(kBucketId).empty());
}

// Dotted keys keep their own route: "..x" is no dot segment, "a/../b" is one segment.
TEST_F(FileCopyTest, DottedKeysKeepTheirOwnRoute) {
  for (std::string key : {"..x", ".hidden", "a/../b"}) {
    ASSERT_TRUE(stream(key, letters(20000)));
    EXPECT_EQ(server.content(kBucketId, key), letters(20000)) << key;
    EXPECT_TRUE(server.has_eof(kBucketId, key)) << key;
  }
  EXPECT_EQ(server.keys(kBucketId), (std::vector<std::string>{"..x", ".hidden", "a/../b"}));
}

TEST_F(FileCopyTest, CleanupWithoutAnEngineFailsBeforeAnything) {
  auto s = no_engine();
  auto cleaned = on_run_time(cleanup_finished_containers(s, clock));
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().display(),
            ProviderError(engine::EngineError::connect(
                              s.client->socket_path,
                              std::make_error_code(std::errc::no_such_file_or_directory)))
                .display());
  EXPECT_TRUE(log->messages().empty());
}

// Each listed container that is skipped is logged and skipped alone; the one past the
// grace period whose removal fails does not stop the one after it.
TEST_F(FileCopyTest, CleanupSkipsWhatItCannotReadAndGoesOn) {
  test_support::FakeEngine fake;
  fake.on("GET", "/containers/json",
          test_support::EngineReply::json(
              200, R"([{"Names":["/a","/b"]},{},{"Id":"gone"},{"Id":"nostate"},)"
                   R"({"Id":"notime"},{"Id":"badtime"},{"Id":"future"},{"Id":"grace"},)"
                   R"({"Id":"busy"},{"Id":"old"}])"));
  auto state = [](const std::string& finished) {
    return test_support::EngineReply::json(200,
                                           R"({"State":{"FinishedAt":")" + finished + R"("}})");
  };
  // Wall time is 2024-01-01T00:00:00Z.
  fake.on("GET", "/containers/gone/json", test_support::EngineReply::error(404, "No such"));
  fake.on("GET", "/containers/nostate/json", test_support::EngineReply::json(200, "{}"));
  fake.on("GET", "/containers/notime/json",
          test_support::EngineReply::json(200, R"({"State":{}})"));
  fake.on("GET", "/containers/badtime/json", state("2023-12-31T23:00:00"));
  fake.on("GET", "/containers/future/json", state("2024-01-01T00:00:05Z"));
  fake.on("GET", "/containers/grace/json", state("2024-01-01T01:59:00+02:00"));
  fake.on("GET", "/containers/busy/json", state("2023-12-31T23:58:59.999999999Z"));
  fake.on("GET", "/containers/old/json", state("0001-01-01T00:00:00Z"));
  fake.on("DELETE", "/containers/busy", test_support::EngineReply::error(409, "is running"));
  fake.on("DELETE", "/containers/old", test_support::EngineReply::empty(204));

  ExecutionSettings s;
  s.client.emplace();
  s.client->socket_path = fake.socket_path();
  auto cleaned = on_run_time(cleanup_finished_containers(s, clock));
  ASSERT_TRUE(cleaned) << cleaned.error().display();

  auto listing = fake.requests("GET", "/containers/json");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].query,
            (std::vector<std::pair<std::string, std::string>>{
                {"all", "false"},
                {"size", "false"},
                {"filters", R"({"label":["vorncompute"],"status":["exited"]})"}}));
  EXPECT_THAT(
      fake.request_lines(),
      ElementsAre("GET /containers/json", "GET /containers/gone/json",
                  "GET /containers/nostate/json", "GET /containers/notime/json",
                  "GET /containers/badtime/json", "GET /containers/future/json",
                  "GET /containers/grace/json", "GET /containers/busy/json",
                  "DELETE /containers/busy", "GET /containers/old/json", "DELETE /containers/old"));
  for (const auto& r : fake.requests()) EXPECT_TRUE(r.method == "GET" || r.query.empty());
  auto logged = [&](Level level) {
    std::vector<std::string> out;
    for (const auto& e : log->entries()) {
      if (e.level == level && e.target == "provider::engine::docker::container") {
        out.push_back(e.message);
      }
    }
    return out;
  };
  auto warnings = logged(Level::Warn);
  ASSERT_EQ(warnings.size(), 7u);
  EXPECT_EQ(warnings[0], "Failed to get id for container '/a,/b'");
  EXPECT_EQ(warnings[1], "Failed to get id for container '<unknown>'");
  EXPECT_THAT(warnings[2], ::testing::StartsWith("Failed to inspect container gone: "));
  EXPECT_EQ(warnings[3], "Failed to get state of container nostate");
  EXPECT_EQ(warnings[4], "Failed to get finished_at for container notime");
  EXPECT_EQ(warnings[5],
            "Failed to parse finished_at for container badtime: premature end of input");
  EXPECT_EQ(warnings[6],
            "Failed to calculate time passed for container future: Source duration value is "
            "out of range for the target type");
  EXPECT_THAT(logged(Level::Info),
              ElementsAre("Removing container busy", "Removing container old"));
  auto errors = logged(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to remove container busy: "));
  EXPECT_EQ(log->messages(Level::Warn).size() + log->messages(Level::Error).size(), 8u);
}

class CopyOutTest : public FileCopyTest {
 protected:
  void SetUp() override {
    FileCopyTest::SetUp();
    engine.on("GET", "/containers/job-1/json",
              test_support::EngineReply::json(200, R"({"Config":{}})"));
    settings.client.emplace();
    settings.client->socket_path = engine.socket_path();
    settings.temp_dir = temp.path();
    settings.bucket_delivery = quick_delivery();
  }
  // The archive the engine hands out for the copy, streamed in chunks of 1000 bytes.
  void serve(const std::string& archive) {
    engine.on("GET", "/containers/job-1/archive",
              test_support::EngineReply::chunked_reply(200, chunks_of(archive, 1000),
                                                       "application/x-tar"));
  }
  base::Result<void, ProviderError> copy_out(const std::string& local_path,
                                             const std::string& key = "results/r") {
    return on_run_time(
        copy_from_container("job-1", JobBucket(session(), kBucketId, settings.bucket_delivery), key,
                            local_path, settings));
  }
  fs::path work_dir() const {
    return temp.path() / ("vorn-compute-" + std::to_string(::geteuid())) / "_vorn_compute_job-1";
  }
  // Every path below the temporary folder but the working directory's own.
  std::vector<std::string> outside_work_dir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(temp.path())) {
      auto relative = fs::relative(e.path(), work_dir());
      if (relative.empty() || *relative.begin() == "..") out.push_back(e.path().string());
    }
    return out;
  }

  test_support::FakeEngine engine;
  ExecutionSettings settings;
  test_support::TempDir temp;
};

// A hostile archive from the engine side is refused as it streams in: entries that climb
// out or start at the root stay inside the working directory, and a link named like the
// file is neither made nor followed, so nothing reaches the bucket.
TEST_F(CopyOutTest, AHostileArchiveWritesNothingOutsideAndSendsNothing) {
  const std::string big(100000, 'z');
  serve(tar_of({{"../../escape.txt", big},
                {"/abs.txt", "abs"},
                {"r.txt", "", "/etc/passwd"},
                {"sub/../../up.txt", "up"}}));
  auto copied = copy_out("/out/r.txt");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), ProviderError::Kind::StdIoError);
  EXPECT_FALSE(server.has_key(kBucketId, "results/r"));
  EXPECT_TRUE(bucket_requests().empty());
  EXPECT_EQ(outside_work_dir(),
            std::vector<std::string>{
                (temp.path() / ("vorn-compute-" + std::to_string(::geteuid()))).string()});
  EXPECT_EQ(test_support::read_file(work_dir() / "abs.txt"), "abs");
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_dir() / "r.txt")));
}

// A path that names a symbolic link, archived as what it points to under the link's name
// (Podman's way): the path's stat tells, and nothing reaches the bucket.
TEST_F(CopyOutTest, ALinkArchivedAsItsTargetSendsNothing) {
  auto reply = test_support::EngineReply::chunked_reply(
      200, chunks_of(tar_of({{"r.txt", "root:x:0:0"}}), 1000), "application/x-tar");
  // {"name":"passwd","size":10,"mode":134218239,"linkTarget":"/etc/passwd"}
  reply.headers.emplace_back("X-Docker-Container-Path-Stat",
                             "eyJuYW1lIjoicGFzc3dkIiwic2l6ZSI6MTAsIm1vZGUiOjEzNDIxODIzOSwibGlua1Rh"
                             "cmdldCI6Ii9ldGMvcGFzc3dkIn0=");
  engine.on("GET", "/containers/job-1/archive", std::move(reply));
  auto copied = copy_out("/out/r.txt");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), ProviderError::Kind::StdIoError);
  EXPECT_THAT(copied.error().display(), ::testing::StartsWith("No such file or directory"));
  EXPECT_FALSE(server.has_key(kBucketId, "results/r"));
  EXPECT_TRUE(bucket_requests().empty());
}

// A file far larger than any buffer arrives whole and in order through the unpacker.
TEST_F(CopyOutTest, ALargeFileStreamsThroughInOrder) {
  const std::string content = letters(3 * 1024 * 1024 + 123);
  serve(tar_of({{"r.bin", content}}));
  auto copied = copy_out("/out/r.bin");
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(server.content(kBucketId, "results/r"), content);
  auto sizes = uploads("/buckets/7/results%2Fr");
  EXPECT_EQ(sizes.size(), content.size() / 16384 + 2);
  EXPECT_EQ(sizes.back(), "eof");
}

// An upload the server refuses for good fails the copy, and the result names the key.
TEST_F(CopyOutTest, AFailedUploadNamesTheKey) {
  serve(tar_of({{"r.bin", letters(40000)}}));
  server.on("PUT", "/buckets/7/results%2Fr")
      .reply(Reply::empty(200))
      .then(Reply::text(403, "disk full"));
  auto copied = copy_out("/out/r.bin");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), ProviderError::Kind::JobExecutionError);
  EXPECT_THAT(copied.error().display(),
              ::testing::StartsWith("JobExecutionError: Failed to upload 'results/r': "));
  EXPECT_THAT(copied.error().display(), ::testing::HasSubstr("disk full"));
  EXPECT_THAT(log->messages(Level::Error),
              ::testing::Contains(::testing::StartsWith("Closing 'results/r' due to error: ")));
}

// Server errors to the pieces and the end mark delay the upload: every byte arrives in
// order, with one end mark after the last piece, and the copy succeeds.
TEST_F(CopyOutTest, UploadsThroughServerErrorsArriveWhole) {
  struct Case {
    const char* name;
    const char* key;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"a 500 to the first piece", "r1",
       [&] { server.faults("PUT", "/buckets/7/r1").status(500); }},
      {"500s to later pieces", "r2",
       [&] { server.faults("PUT", "/buckets/7/r2").pass(1).status(500, 3); }},
      {"503s to the end mark", "r3",
       [&] { server.faults("PUT", "/buckets/7/r3/eof").status(503, 2); }},
  };
  const std::string content = letters(3 * 16384 + 5);
  serve(tar_of({{"r.bin", content}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    auto copied = copy_out("/out/r.bin", c.key);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(server.whole_key_mismatch(kBucketId, c.key, content), "");
    auto faulted = server.requests();
    EXPECT_TRUE(std::any_of(faulted.begin(), faulted.end(),
                            [](const auto& r) { return !r.fault.empty(); }));
    EXPECT_THAT(log->messages(Level::Warn),
                ::testing::Contains(::testing::StartsWith(
                    fmt::format("Delivery to '{}' failed, trying again in ", c.key))));
  }
}

// A piece or an end mark that went out whole and got no answer may have been appended:
// it is not sent again, and the copy fails naming the key, with no byte twice.
TEST_F(CopyOutTest, AnUploadThatMayHaveArrivedFailsTheCopy) {
  struct Case {
    const char* name;
    std::string key;
    std::function<void()> fault;
    std::size_t arrived;  // bytes the key holds afterwards
    std::size_t pieces;   // piece requests to the key, the faulted one included
  };
  const std::string content = letters(3 * 16384 + 5);
  const Case cases[] = {
      {"the second piece", "p",
       [&] { server.faults("PUT", "/buckets/7/p").pass(1).close_after_body(); }, 2 * 16384, 2},
      {"the end mark", "e", [&] { server.faults("PUT", "/buckets/7/e/eof").close_after_body(); },
       content.size(), 4},
  };
  serve(tar_of({{"r.bin", content}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    auto copied = copy_out("/out/r.bin", c.key);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), ProviderError::Kind::JobExecutionError);
    EXPECT_THAT(copied.error().display(),
                ::testing::StartsWith("JobExecutionError: Failed to upload '" + c.key + "': "));
    EXPECT_EQ(server.content(kBucketId, c.key), content.substr(0, c.arrived));
    EXPECT_EQ(server.requests("PUT", "/buckets/7/" + c.key).size(), c.pieces);
    EXPECT_EQ(server.requests("PUT", "/buckets/7/" + c.key + "/eof").size(), 1u);
    EXPECT_TRUE(server.has_eof(kBucketId, c.key));
  }
}

}  // namespace
}  // namespace provider::execution::testing

// CopyIntoContainer and CopyFromContainer against the real Docker Engine, run as command
// tasks whose job files live in the fake server's buckets.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "test_support/engine_peer.h"
#include "vornlib/buckets.h"

namespace provider::execution::testing {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;
using ::testing::StartsWith;
using vornlib::messages::DockerCommand;

// One entry of an archive as libarchive reads it.
struct Entry {
  std::string name;
  unsigned mode = 0;  // with the file type bits
  std::int64_t uid = -1, gid = -1, mtime = -1;
  std::string content;
};

std::vector<Entry> entries_of(const std::string& bytes) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry entry{archive_entry_pathname(e), archive_entry_mode(e),  archive_entry_uid(e),
                archive_entry_gid(e),      archive_entry_mtime(e), {}};
    entry.content.resize(static_cast<std::size_t>(archive_entry_size(e)));
    if (!entry.content.empty()) archive_read_data(a, entry.content.data(), entry.content.size());
    out.push_back(std::move(entry));
  }
  archive_read_free(a);
  return out;
}

// Repeated "abcdefghij\n", as the container's `yes abcdefghij | head -c N` writes it.
std::string pattern(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "abcdefghij\n";
  out.resize(size);
  return out;
}

class FileCommandsTest : public FilesFixture {
 protected:
  // The bucket's listing of `remote_key` answers exactly these names.
  void list(const std::string& remote_key, const std::vector<std::string>& names) {
    std::string body = R"({"files":[)";
    for (std::size_t i = 0; i < names.size(); ++i) {
      body += (i ? "," : "") + std::string(R"({"name":)") + quote(names[i]) + "}";
    }
    server.on("GET", vornlib::bucket_path(kBucketId, remote_key) + "/list")
        .reply(Reply::json(200, body + "]}"));
  }

  std::string copy_in(const std::string& container, const std::string& remote_key,
                      const std::string& local_path) {
    return outcome_of(DockerCommand{
        DockerCommand::CopyIntoContainer{container, kBucketId, remote_key, local_path}});
  }
  std::string copy_out(const std::string& container, const std::string& local_path,
                       const std::string& remote_key) {
    return outcome_of(DockerCommand{
        DockerCommand::CopyFromContainer{container, kBucketId, remote_key, local_path}});
  }

  // The file at `path` in the container as the engine hands it out.
  std::optional<Entry> file_in(const std::string& id, const std::string& path) {
    auto archive = archive_of(id, path);
    if (!archive) return std::nullopt;
    auto entries = entries_of(*archive);
    if (entries.size() != 1) return std::nullopt;
    return entries[0];
  }

  // Bucket data requests (not the listing or the fetches), as "METHOD path".
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& r : bucket_requests()) {
      if (r.rfind("PUT ", 0) == 0) out.push_back(r);
    }
    return out;
  }
};

// Every prefix rule lands its file where its name says, with mode 0644, owner 0 and time
// 0 whatever the file had.
TEST_F(FileCommandsTest, FilesArriveUnderTheirNamesWithFixedMetadata) {
  std::string id = make_container("true", false);
  const std::string long_dir = std::string(130, 'L');
  server.put_file(kBucketId, "jobs/7/in/a.txt", "alpha");
  server.put_file(kBucketId, "jobs/7/in/x/b.txt", "beta");
  server.put_file(kBucketId, "jobs/7/in/empty", "");
  server.put_file(kBucketId, "jobs/7/in/" + long_dir + "/c.txt", "gamma");
  server.put_file(kBucketId, "input/p.txt", "textual");
  server.put_file(kBucketId, "jobs/7/one", "single");
  list("jobs/7/in/", {"jobs/7/in/a.txt", "jobs/7/in/x/b.txt", "jobs/7/in/empty",
                      "jobs/7/in/" + long_dir + "/c.txt"});
  list("jobs/7/in", {"jobs/7/in/a.txt"});
  list("in", {"input/p.txt"});
  list("jobs/7/one", {"jobs/7/one"});

  struct Case {
    std::string remote_key, local_path;
    std::vector<std::pair<std::string, std::string>> files;  // path in the container, content
  };
  const std::vector<Case> cases = {
      {"jobs/7/in/",
       "/data",
       {{"/data/a.txt", "alpha"},
        {"/data/x/b.txt", "beta"},
        {"/data/empty", ""},
        {"/data/" + long_dir + "/c.txt", "gamma"}}},
      {"jobs/7/in", "/plain", {{"/plain/a.txt", "alpha"}}},
      {"in", "/textual", {{"/textual/put/p.txt", "textual"}}},
      {"jobs/7/one", "/single", {{"/single", "single"}}},
      // A relative directory counts from the root.
      {"jobs/7/in", "rel", {{"/rel/a.txt", "alpha"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_key + " -> " + c.local_path);
    EXPECT_EQ(copy_in(id, c.remote_key, c.local_path), "Ok");
    for (const auto& [path, content] : c.files) {
      auto file = file_in(id, path);
      ASSERT_TRUE(file) << path;
      EXPECT_EQ(file->name, fs::path(path).filename().string());
      EXPECT_EQ(file->content, content);
      EXPECT_EQ(file->mode, 0100644u);
      EXPECT_EQ(file->uid, 0);
      EXPECT_EQ(file->gid, 0);
      EXPECT_EQ(file->mtime, 0);
    }
    EXPECT_TRUE(uploads().empty());  // no end marks for a copy
  }
}

TEST_F(FileCommandsTest, TheFirstBadNameEndsTheCopyAfterTheEarlierFiles) {
  std::string id = make_container("true", false);
  server.put_file(kBucketId, "in/1.txt", "one");
  server.put_file(kBucketId, "in/../up.txt", "up");
  server.put_file(kBucketId, "in/3.txt", "three");
  server.put_file(kBucketId, "other/2.txt", "two");

  list("in", {"in/1.txt", "other/2.txt", "in/3.txt"});
  EXPECT_EQ(copy_in(id, "in", "/a"),
            "Err: InvalidArgument: Failed to strip prefix from path: other/2.txt");
  EXPECT_EQ(file_in(id, "/a/1.txt")->content, "one");
  EXPECT_FALSE(file_in(id, "/a/3.txt"));

  list("in", {"in/3.txt", "in/../up.txt", "in/1.txt"});
  EXPECT_THAT(copy_in(id, "in", "/b"), StartsWith("Err: entry name must be a relative path"));
  EXPECT_EQ(file_in(id, "/b/3.txt")->content, "three");
  EXPECT_FALSE(file_in(id, "/up.txt"));
  EXPECT_FALSE(file_in(id, "/b/1.txt"));
}

TEST_F(FileCommandsTest, CopyIntoAMissingContainerFailsAtTheFirstFile) {
  const std::string name = "vorn-files-missing-" + std::to_string(::getpid());
  server.put_file(kBucketId, "in/1.txt", "one");
  list("in", {"in/1.txt"});
  EXPECT_EQ(copy_in(name, "in", "/a"), "Err: Docker Engine responded with status code 404: " +
                                           test_support::no_such_container(name));
}

TEST_F(FileCommandsTest, AFileComesOutInWholeChunksThenItsEndMark) {
  std::string id = make_container(
      "mkdir -p /out/sub && yes abcdefghij | head -c 40000 > /out/r.bin && : > /out/empty && "
      "echo x > /out/sub/s.txt && ln -s /etc/passwd /out/link");

  EXPECT_EQ(copy_out(id, "/out/r.bin", "results/r.bin"), "Ok");
  EXPECT_EQ(server.content(kBucketId, "results/r.bin"), pattern(40000));
  std::vector<std::size_t> sizes;
  for (const auto& piece : server.pieces(kBucketId, "results/r.bin")) sizes.push_back(piece.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(uploads().back(), "PUT /buckets/7/results%2Fr.bin/eof");
  EXPECT_EQ(uploads().size(), 4u);
  EXPECT_TRUE(fs::is_regular_file(work_dir(id) / "r.bin"));

  EXPECT_EQ(copy_out(id, "/out/empty", "results/empty"), "Ok");
  EXPECT_EQ(uploads(), std::vector<std::string>{"PUT /buckets/7/results%2Fempty/eof"});
  EXPECT_TRUE(wait_for_log("Closed 'results/empty', 0 bytes sent"));
}

// Nothing reaches the bucket when the path names no file: no name at all, a link, a
// directory, or nothing in the container.
TEST_F(FileCommandsTest, PathsThatNameNoFileSendNothing) {
  std::string id = make_container(
      "mkdir -p /out/sub && echo r > /out/r.bin && echo s > /out/sub/s.txt && "
      "ln -s /etc/passwd /out/link && ln -s /etc /out/sub/dirlink");
  struct Case {
    std::string local_path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"/", "Err: InvalidPath: path should contain filename"},
      {"/tmp/..", "Err: InvalidPath: path should contain filename"},
      {"/out/link", "Err: No such file or directory"},
      {"/out/none", "Err: Docker Engine responded with status code 404"},
      {"/out", "Err: Is a directory"},  // last: its unpacked tree is looked at below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_path);
    EXPECT_THAT(copy_out(id, c.local_path, "results/x"), StartsWith(c.outcome));
    EXPECT_TRUE(uploads().empty());
  }
  EXPECT_FALSE(server.has_key(kBucketId, "results/x"));
  // The directory came out without its links; a later copy starts from a fresh directory.
  EXPECT_TRUE(fs::is_regular_file(work_dir(id) / "out/sub/s.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_dir(id) / "out/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_dir(id) / "out/sub/dirlink")));
  EXPECT_EQ(copy_out(id, "/out/r.bin", "results/r"), "Ok");
  EXPECT_EQ(server.content(kBucketId, "results/r"), "r\n");
  EXPECT_FALSE(fs::exists(work_dir(id) / "out"));
}

// Files larger than any buffer on the way go into a container and come out of it whole
// and in order: through the spool file and the streamed upload in, through the unpacker
// and the chunked upload out.
TEST_F(FileCommandsTest, LargeFilesGoInAndComeOutWhole) {
  std::string content;
  for (std::size_t i = 0; content.size() < 5 * 1024 * 1024 + 77; ++i) {
    content += std::to_string(i) + ",";
  }
  std::string id = make_container("true", false);
  server.put_file(kBucketId, "in/big.txt", content);
  list("in", {"in/big.txt"});
  EXPECT_EQ(copy_in(id, "in", "/data"), "Ok");
  auto file = file_in(id, "/data/big.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->content == content) << "the file arrived changed, " << file->content.size()
                                        << " of " << content.size() << " bytes";

  EXPECT_EQ(copy_out(id, "/data/big.txt", "results/big"), "Ok");
  EXPECT_TRUE(server.content(kBucketId, "results/big") == content);
  auto pieces = server.pieces(kBucketId, "results/big");
  ASSERT_EQ(pieces.size(), content.size() / 16384 + 1);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].size(), 16384u) << i;
  EXPECT_EQ(uploads().back(), "PUT /buckets/7/results%2Fbig/eof");
  // Nothing of the copy in is left in the agent's folders beyond the working directory.
  for (const auto& e : fs::directory_iterator(work_dir(id).parent_path())) {
    EXPECT_EQ(e.path().filename().string().rfind("_vorn_compute_", 0), 0u) << e.path();
  }
}

// An engine that refuses an upload before it has read the archive: its answer is the
// result, not the broken write.
TEST_F(FileCommandsTest, AnUploadTheEngineRefusesGivesItsAnswer) {
  std::string id = make_container("true", false);
  server.put_file(kBucketId, "in/big.txt", std::string(4 * 1024 * 1024, 'x'));
  list("in", {"in/big.txt"});
  // /etc/passwd is a file: the engine cannot make a directory of it.
  EXPECT_THAT(copy_in(id, "in", "/etc/passwd/x"),
              StartsWith("Err: Docker Engine responded with status code "));
  EXPECT_EQ(file_in(id, "/etc/passwd")->content.find("root"), 0u);
}

// What copies leave in a container's working directories stays while the container is
// there, and goes with it when it is removed, under each reference a command used.
TEST_F(FileCommandsTest, WorkDirsGoWithTheRemovedContainer) {
  const std::string name = "vorn-files-wd-" + std::to_string(::getpid());
  auto created = engine("POST", "/containers/create", {{"name", name}},
                        R"({"Image":")" + image_ + R"(","Cmd":["sh","-c","echo r > /r.txt"]})");
  ASSERT_TRUE(created) << created.error().display();
  std::string id = json::parse(created->body).value().find("Id")->as_string();
  made_.push_back(id);
  ASSERT_TRUE(engine("POST", "/containers/" + id + "/start"));
  ASSERT_TRUE(engine("POST", "/containers/" + id + "/wait"));
  std::string other = make_container("echo o > /o.txt");

  EXPECT_EQ(copy_out(id, "/r.txt", "results/by-id"), "Ok");
  EXPECT_EQ(copy_out(name, "/r.txt", "results/by-name"), "Ok");
  EXPECT_EQ(copy_out(other, "/o.txt", "results/other"), "Ok");
  for (const auto& reference : {id, name}) {
    EXPECT_TRUE(fs::is_regular_file(work_dir(reference) / "r.txt")) << reference;
  }

  EXPECT_EQ(outcome_of(DockerCommand{DockerCommand::RemoveContainer{name, true}}), "Ok");
  EXPECT_FALSE(exists(id));
  EXPECT_FALSE(fs::exists(work_dir(id)));
  EXPECT_FALSE(fs::exists(work_dir(name)));
  EXPECT_TRUE(fs::is_regular_file(work_dir(other) / "o.txt")) << "another container's stays";
}

}  // namespace
}  // namespace provider::execution::testing

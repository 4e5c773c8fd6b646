/*
 * Tests of download_package, which fetches a package by file URL, HTTP or HTTPS, checks its size
 * and SHA-256 against the package record, and unpacks a tar.gz or zip archive into a target
 * folder. Each case builds archive bytes, either with the shell's tar and zip or in memory with
 * test_zip::make_zip. It then delivers them from a FakeServer, a file URL or the raw-socket
 * SlowServer, and compares the returned folder, the tree written, the error kind and the display
 * text. Failures go through expect_failure, which also demands that the target is left empty.
 * Other tests cover the unpacked-byte bound, tar modification times, the body time limits, TLS
 * trust, redirect rules and fault points that throw inside the download's callbacks.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/walled.h"
#include "common/regression.h"
#include "common/update_input.h"
#include "fixture.h"
#include "self_update/update.h"
#include "test_support/fake_server.h"
#include "zip_writer.h"

namespace {

using namespace update_test;
using self_update::DownloadSettings;
using self_update::UpdateError;
using self_update::package::download_package;
using test_support::FakeServer;
using test_support::Reply;
using Kind = UpdateError::Kind;

// A tiny shell script. Its length plus the 4 bytes of "data" is the whole unpacked size of the
// agent tree, which agent_bytes uses below.
constexpr const char* kExe = "#!/bin/sh\necho new\n";

// Builds archive bytes in a scratch folder with the real tools.
using Make = std::function<std::string(const fs::path& scratch)>;

// Runs `command` from inside scratch and returns the bytes of the file it wrote. The command must
// therefore name `out` relative to scratch, and sh is expected to stop the test if the tool fails.
std::string built(const fs::path& scratch, const std::string& command, const std::string& out) {
  sh("cd " + quoted(scratch) + " && " + command);
  return read_file(scratch / out);
}

// A source tree "agent/vorn-desktop", "agent/lib/data" under scratch/src.
void agent_tree(const fs::path& scratch) {
  // Mode 0755, so tar and zip record the entry as executable.
  write_file(scratch / "src/agent/vorn-desktop", kExe, fs::perms(0755));
  write_file(scratch / "src/agent/lib/data", "data");
  // A fixed modification time of 1000000000 seconds after the epoch. KeepsTarModificationTimes
  // checks that this time survives unpacking.
  sh("touch -d @1000000000 " + quoted(scratch / "src/agent/vorn-desktop"));
}

// A tar.gz whose single top folder is "agent". The cases expect tar.gz unpacking to keep that
// folder and to return target/agent.
Make tar_of_agent() {
  return [](const fs::path& s) {
    agent_tree(s);
    return built(s, "tar -czf a.tgz -C src agent", "a.tgz");
  };
}

// `level` goes to zip unchanged: "-0" stores the entries and "-9" deflates them at the highest
// level.
Make zip_of_agent(const std::string& level) {
  return [level](const fs::path& s) {
    agent_tree(s);
    return built(s, "cd src && zip -q -r " + level + " ../a.zip agent", "a.zip");
  };
}

// The entries are captured by value, so the Make still holds them after the caller's vector is
// gone. The scratch folder is unused, since the bytes are built in memory.
Make generated(std::vector<test_zip::Entry> entries) {
  return [entries](const fs::path&) { return test_zip::make_zip(entries); };
}

// An LZMA entry whose header (decoder version, properties length, lc/lp/pb, dictionary
// size) asks for a dictionary of 4 GiB: a decoder that believes it allocates that much.
std::string lzma_zip() {
  const std::string header("\x09\x14\x05\x00\x5d\xff\xff\xff\xff", 9);
  return test_zip::make_zip(
      {{"a", "x", test_zip::Method::Lzma, 0100644, header + std::string(4, '\0')}});
}

// A tar.gz of a safe file followed by an entry the shell command `add` makes in src.
Make tar_with(const std::string& add, const std::string& members, std::string flags = "") {
  // `add` runs inside src, so relative names such as agent/link land in the tree. `members` follow
  // agent/vorn-desktop on the tar command line, so the unsafe entry always comes after a safe one.
  return [=](const fs::path& s) {
    write_file(s / "src/agent/vorn-desktop", kExe);
    sh("cd " + quoted(s / "src") + " && " + add);
    return built(s, "tar " + flags + " -czf a.tgz -C src agent/vorn-desktop " + members, "a.tgz");
  };
}

// A set `result` means the case must succeed, and "" stands for the target folder itself. When
// `result` is nullopt, the case must fail and error_kind and error_text are checked instead.
struct ArchiveCase {
  std::string label;
  std::string name;  // the URL's last segment, query included
  Make make;
  // Success: the folder returned, relative to the target, and the tree written.
  std::optional<std::string> result;
  std::set<std::string> tree;
  // Failure: the case and a piece of the display text.
  Kind error_kind = Kind::InstallerError;
  std::string error_text = "";
};

// The call failed with `kind` and a display text holding `text`, and `target` is empty.
void expect_failure(const base::Result<fs::path, UpdateError>& result, Kind kind,
                    const std::string& text, const fs::path& target) {
  // An ASSERT in a helper returns only from the helper, so the caller goes on to its next case.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind) << result.error().display();
  EXPECT_NE(result.error().display().find(text), std::string::npos) << result.error().display();
  // `tree` lists relative names, with a trailing slash on folders (see kStripped). An empty set
  // means the refused archive left nothing in the target.
  EXPECT_EQ(tree(target), std::set<std::string>{});
}

// kStripped is the tree when the one top folder "agent" is dropped from every zip entry name;
// kAgent is the tree with it kept.
const std::set<std::string> kStripped = {"vorn-desktop", "lib/", "lib/data"};
const std::set<std::string> kAgent = {"agent/", "agent/vorn-desktop", "agent/lib/",
                                      "agent/lib/data"};

TEST(DownloadPackage, UnpacksTheArchivesAndRefusesUnsafeOnes) {
  using test_zip::Method;
  // Each case gets an index-based path on the shared server, while `name` stays the last segment,
  // which alone decides the archive type. For example, "agent.tar.gz.tar.gz" returns target/agent,
  // so every .tar.gz ending is removed, and ".tar.gz" returns the target itself. "agent.ZIP" is
  // refused because the suffix match is case-sensitive.
  const std::vector<ArchiveCase> cases = {
      {"tar.gz", "agent.tar.gz", tar_of_agent(), "agent", kAgent},
      {"tar.gz with a query", "agent.tar.gz?token=x", tar_of_agent(), "agent", kAgent},
      {"name exactly .tar.gz", ".tar.gz", tar_of_agent(), "", kAgent},
      {"every .tar.gz ending goes", "agent.tar.gz.tar.gz", tar_of_agent(), "agent", kAgent},
      {"zip stored", "agent.zip", zip_of_agent("-0"), "", kStripped},
      {"zip deflate", "agent.zip", zip_of_agent("-9"), "", kStripped},
      {"zip bzip2",
       "agent.zip",
       generated({{"agent/", ""},
                  {"agent/vorn-desktop", kExe, Method::Bzip2},
                  {"agent/lib/data", "data", Method::Bzip2}}),
       "",
       {"vorn-desktop", "lib/", "lib/data"}},
      {"zip zstd",
       "agent.zip",
       generated({{"agent/", ""}, {"agent/vorn-desktop", kExe, Method::Zstd}}),
       "",
       {"vorn-desktop"}},
      {"zip single entry is not stripped",
       "agent.zip",
       generated({{"agent/vorn-desktop", kExe}}),
       "",
       {"agent/", "agent/vorn-desktop"}},
      {"zip with two top folders is not stripped",
       "agent.zip",
       generated({{"a/x", "x"}, {"b/y", "y"}}),
       "",
       {"a/", "a/x", "b/", "b/y"}},
      {"agent.ZIP",
       "agent.ZIP",
       zip_of_agent("-0"),
       std::nullopt,
       {},
       Kind::UnsupportedArchiveType,
       "UnsupportedArchiveType: agent.ZIP"},
      {"tar with a symbolic link",
       "agent.tar.gz",
       tar_with("ln -s /etc/passwd agent/link", "agent/link"),
       std::nullopt,
       {},
       Kind::StdIoError,
       "refusing the archive: entry \"agent/link\" is a link"},
      {"tar with a hard link",
       "agent.tar.gz",
       tar_with("ln agent/vorn-desktop agent/hard", "agent/hard"),
       std::nullopt,
       {},
       Kind::StdIoError,
       "refusing the archive: entry \"agent/hard\" is a link"},
      {"tar with a FIFO",
       "agent.tar.gz",
       tar_with("mkfifo agent/fifo", "agent/fifo"),
       std::nullopt,
       {},
       Kind::StdIoError,
       "is a device, FIFO or socket"},
      {"tar with a .. component",
       "agent.tar.gz",
       tar_with("mkdir -p ../up && echo x > ../up/f", "../up/f", "-P"),
       std::nullopt,
       {},
       Kind::StdIoError,
       "refusing the archive: entry \"../up/f\" is a \"..\" component"},
      {"tar with an absolute name",
       "agent.tar.gz",
       [](const fs::path& s) {
         // The second member is handed to tar as an absolute path under scratch, and -P keeps its
         // leading slash in the archive.
         write_file(s / "src/agent/vorn-desktop", kExe);
         write_file(s / "abs/f", "x");
         return built(s, "tar -P -czf a.tgz -C src agent/vorn-desktop " + quoted(s / "abs/f"),
                      "a.tgz");
       },
       std::nullopt,
       {},
       Kind::StdIoError,
       "is an absolute name"},
      {"zip with a symbolic link",
       "agent.zip",
       [](const fs::path& s) {
         write_file(s / "src/agent/vorn-desktop", kExe);
         sh("ln -s /etc/passwd " + quoted(s / "src/agent/link"));
         // -y stores the symbolic link as a link instead of the file it points to.
         return built(s, "cd src && zip -q -y ../a.zip agent/vorn-desktop agent/link", "a.zip");
       },
       std::nullopt,
       {},
       Kind::ZipExtractError,
       "entry \"agent/link\" is a link"},
      {"zip with a .. component",
       "agent.zip",
       generated({{"agent/vorn-desktop", kExe}, {"agent/../../evil", "x"}}),
       std::nullopt,
       {},
       Kind::ZipExtractError,
       "is a \"..\" component"},
      {"zip with an absolute name",
       "agent.zip",
       generated({{"agent/vorn-desktop", kExe}, {"/tmp/evil", "x"}}),
       std::nullopt,
       {},
       Kind::ZipExtractError,
       "is an absolute name"},
      {"zip lzma",
       "agent.zip",
       [](const fs::path&) {
         const std::string zip = lzma_zip();
         // The same bytes are also saved as a fuzz regression input for the "update_unpack"
         // target. The case then returns them unchanged.
         fuzz::write_regression("update_unpack", "lzma-4gib-dictionary",
                                fuzz::update_input(fuzz::ArchiveKind::Zip, zip));
         return zip;
       },
       std::nullopt,
       {},
       Kind::ZipExtractError,
       "entry \"a\" is compressed with \"lzma\", which is not read"},
      {"zip xz after a stored entry",
       "agent.zip",
       generated({{"agent/vorn-desktop", kExe},
                  {"agent/lib/data", "data", test_zip::Method::Xz, 0100644,
                   "\xfd"
                   "7zXZ"}}),
       std::nullopt,
       {},
       Kind::ZipExtractError,
       "entry \"agent/lib/data\" is compressed with \"xz\", which is not read"},
      {"encrypted zip",
       "agent.zip",
       [](const fs::path& s) {
         agent_tree(s);
         // -P encrypts each entry with a password, which must make the unpacking refuse the
         // archive with "is encrypted".
         return built(s, "cd src && zip -q -r -P secret ../a.zip agent", "a.zip");
       },
       std::nullopt,
       {},
       Kind::ZipExtractError,
       "is encrypted"},
      {"not a gzip stream",
       "agent.tar.gz",
       [](const fs::path&) { return std::string(100, 'x'); },
       std::nullopt,
       {},
       Kind::StdIoError,
       ""},
      {"not a zip archive",
       "agent.zip",
       [](const fs::path&) { return std::string(100, 'x'); },
       std::nullopt,
       {},
       Kind::ZipExtractError,
       "invalid Zip archive: "},
  };

  // One server serves every case. The "/<index>/" prefix keeps a route of an earlier case from
  // answering a later one that has the same name.
  FakeServer server(FakeServer::Options{.base_path = ""});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    TempDir scratch;
    const std::string bytes = c.make(scratch.path());
    // A Make that produced nothing would make every case fail as a format error and hide what the
    // case is about.
    ASSERT_FALSE(bytes.empty());
    const std::string path = "/" + std::to_string(i) + "/" + c.name;
    server.on("GET", path).reply(Reply::bytes(200, bytes, "application/octet-stream"));
    const fs::path target = scratch.path() / "out";
    // package_for is given the bytes, so the package's size and digest match them. Only the
    // archive's contents decide the outcome.
    auto result =
        download_package(package_for(server.origin() + path, bytes), target, DownloadSettings{});
    if (c.result) {
      ASSERT_TRUE(result) << result.error().display();
      // An empty c.result means the returned folder is the target itself, as with a stripped zip
      // or the ".tar.gz" name. Otherwise the folder is target/result, for example target/agent for
      // agent.tar.gz.
      EXPECT_EQ(*result, c.result->empty() ? target : target / *c.result);
      EXPECT_EQ(tree(target), c.tree);
    } else {
      // A refused archive writes nothing of itself.
      expect_failure(result, c.error_kind, c.error_text, target);
    }
  }
}

// Checks that download_package refuses an archive once the file contents it writes add up to more
// than DownloadSettings::max_unpacked_bytes.
TEST(DownloadPackage, BoundsTheBytesOneUnpackWrites) {
  using test_zip::Method;
  const std::string k600(600, 'k');
  struct Case {
    std::string label;
    std::string name;
    Make make;
    std::uint64_t bound;
    bool refused;
    std::set<std::string> tree;
  };
  // Only file contents count, not folders. The tar.gz bound is the script's length plus 4 for
  // "data", so a bound equal to that passes and one byte less is refused.
  const std::size_t agent_bytes = std::string_view(kExe).size() + 4;
  // The zip cases hold 600 + 600 = 1200 bytes, so 1200 passes and 1199 is refused. In the last
  // case the headers claim 1 byte each. With a bound of 1000, "a" is written in full (600), "b"
  // would reach 1200, so its writing stops and "b" is removed while "a" stays.
  const std::vector<Case> cases = {
      {"tar.gz at the bound", "agent.tar.gz", tar_of_agent(), agent_bytes, false, kAgent},
      {"tar.gz past the bound", "agent.tar.gz", tar_of_agent(), agent_bytes - 1, true, {}},
      {"zip at the bound",
       "agent.zip",
       generated({{"agent/a", k600, Method::Zstd}, {"agent/b", k600, Method::Bzip2}}),
       1200,
       false,
       {"a", "b"}},
      {"zip past the bound",
       "agent.zip",
       generated({{"agent/a", k600, Method::Zstd}, {"agent/b", k600, Method::Bzip2}}),
       1199,
       true,
       {}},
      // Headers that name fewer bytes than the entries hold: the writing stops at the
      // bound, and the file it was writing goes.
      {"zip holding more than it says",
       "agent.zip",
       generated({{"agent/a", k600, Method::Stored, 0100644, std::nullopt, 1},
                  {"agent/b", k600, Method::Zstd, 0100644, std::nullopt, 1}}),
       1000,
       true,
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir scratch;
    const std::string bytes = c.make(scratch.path());
    // These cases use a file URL instead of a server. The package file lies in scratch/pkg, beside
    // the out folder.
    write_file(scratch.path() / "pkg" / c.name, bytes);
    const fs::path target = scratch.path() / "out";
    DownloadSettings settings;
    settings.max_unpacked_bytes = c.bound;
    auto result =
        download_package(package_for("file://" + (scratch.path() / "pkg" / c.name).string(), bytes),
                         target, settings);
    if (c.refused) {
      ASSERT_FALSE(result) << c.label;
      // The error kind follows the archive type: zip refusals are ZipExtractError and tar.gz
      // refusals are StdIoError.
      EXPECT_EQ(result.error().kind(),
                c.name.ends_with(".zip") ? Kind::ZipExtractError : Kind::StdIoError);
      EXPECT_NE(result.error().display().find(fmt::format(
                    "refusing the archive: its files hold more than {} bytes together", c.bound)),
                std::string::npos)
          << result.error().display();
    } else {
      ASSERT_TRUE(result) << result.error().display();
    }
    // A refused tar.gz or plain zip leaves an empty tree, but the "holding more" case keeps the
    // file that was finished before the bound.
    EXPECT_EQ(tree(target), c.tree);
  }
  // The default bound is 2 GiB: 2 << 30 = 2147483648 bytes.
  EXPECT_EQ(DownloadSettings{}.max_unpacked_bytes, std::uint64_t{2} << 30);
}

TEST(DownloadPackage, KeepsTarModificationTimes) {
  TempDir scratch;
  // Builds the agent tar.gz, whose vorn-desktop carries the mtime set in agent_tree.
  const std::string bytes = tar_of_agent()(scratch.path());
  write_file(scratch.path() / "pkg/agent.tar.gz", bytes);
  auto result = download_package(
      package_for("file://" + (scratch.path() / "pkg/agent.tar.gz").string(), bytes),
      scratch.path() / "out");
  ASSERT_TRUE(result) << result.error().display();
  struct stat st {};
  // A tar.gz unpacks into target/agent, so the executable is found directly under the returned
  // folder.
  ASSERT_EQ(::stat((*result / "vorn-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST(DownloadPackage, ALoneSlashNamesNoArchive) {
  FakeServer server(FakeServer::Options{.base_path = ""});
  const std::string bytes = "anything";
  // The URL's last segment is empty, so no suffix can match. The display text therefore ends right
  // after the colon, with an empty name.
  server.on("GET", "/").reply(Reply::bytes(200, bytes, std::nullopt));
  TempDir scratch;
  auto result = download_package(package_for(server.origin() + "/", bytes), scratch.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "UnsupportedArchiveType: ");
}

// One way of delivering the package. When error_text is empty the case must succeed and error_kind
// is not read.
struct FetchCase {
  std::string label;
  // Gives the package for the archive bytes, the scratch folder and the server.
  std::function<vornlib::messages::Package(const std::string&, const fs::path&, FakeServer&)>
      package;
  Kind error_kind;
  std::string error_text;  // empty: success expected
};

TEST(DownloadPackage, FetchesAndVerifiesBeforeWriting) {
  TempDir source;
  // The zip is built once, and each case decides only how it is delivered and how the package
  // record is altered.
  const std::string zip = zip_of_agent("-9")(source.path());
  // Writes the bytes to scratch/pkg/<name> and returns a file URL with the name appended raw, so a
  // space stays unescaped until a case rewrites it.
  const auto file_url = [](const fs::path& scratch, const std::string& bytes,
                           const std::string& name) {
    write_file(scratch / "pkg" / name, bytes);
    return "file://" + (scratch / "pkg").string() + "/" + name;
  };
  // Registers the bytes at /pkg/agent.zip on the case's own server and returns that URL.
  const auto served = [](FakeServer& server, const std::string& bytes) {
    server.on("GET", "/pkg/agent.zip").reply(Reply::bytes(200, bytes, "application/zip"));
    return server.origin() + "/pkg/agent.zip";
  };
  using P = vornlib::messages::Package;
  // Wraps a prepared package into the three-argument form, ignoring the bytes, the scratch folder
  // and the server.
  const auto fixed = [](P p) { return [p](auto&, auto&, auto&) { return p; }; };
  const std::vector<FetchCase> cases = {
      {"file URL",
       [&](auto& b, auto& s, auto&) { return package_for(file_url(s, b, "agent.zip"), b); },
       Kind::InstallerError, ""},
      {"file URL with an escaped name",
       [&](auto& b, auto& s, auto&) {
         auto p = package_for(file_url(s, b, "my agent.zip"), b);
         // Replaces the 8 characters "my agent" with "my%20agent", so the download must decode the
         // escape to find the file "my agent.zip".
         p.url.replace(p.url.find("my agent"), 8, "my%20agent");
         return p;
       },
       Kind::InstallerError, ""},
      {"file URL with localhost",
       [&](auto& b, auto& s, auto&) {
         auto p = package_for(file_url(s, b, "agent.zip"), b);
         p.url.insert(7, "localhost");
         return p;
       },
       Kind::InstallerError, ""},
      {"digest in upper case",
       [&](auto& b, auto& s, auto&) {
         auto p = package_for(file_url(s, b, "agent.zip"), b);
         // An upper-case hexadecimal digest must be accepted like a lower-case one.
         for (auto& ch : p.sha256) ch = static_cast<char>(std::toupper(ch));
         return p;
       },
       Kind::InstallerError, ""},
      {"size one byte short",
       [&](auto& b, auto& s, auto&) {
         auto p = package_for(file_url(s, b, "agent.zip"), b);
         // Over a file URL, a declared size one byte smaller than the file must be refused.
         --p.size;
         return p;
       },
       Kind::ManifestError, "size mismatch"},
      {"size one byte long over HTTP",
       [&](auto& b, auto&, auto& server) {
         auto p = package_for(served(server, b), b);
         // Over HTTP, a body shorter than the declared size is a size mismatch, not a transfer
         // error.
         ++p.size;
         return p;
       },
       Kind::ManifestError, "size mismatch"},
      {"body longer than the size over HTTP",
       [&](auto& b, auto&, auto& server) {
         auto p = package_for(served(server, b), b);
         // Over HTTP, a body longer than the declared size is refused the same way.
         --p.size;
         return p;
       },
       Kind::ManifestError, "size mismatch"},
      {"digest wrong",
       [&](auto& b, auto& s, auto&) {
         auto p = package_for(file_url(s, b, "agent.zip"), b);
         // Swaps the first digit between '0' and '1', so the digest always differs while staying
         // hexadecimal.
         p.sha256[0] = p.sha256[0] == '0' ? '1' : '0';
         return p;
       },
       Kind::ManifestError, "SHA-256 mismatch"},
      {"digest not hexadecimal",
       [&](auto& b, auto& s, auto&) {
         auto p = package_for(file_url(s, b, "agent.zip"), b);
         // A digest of the wrong length and alphabet is rejected before any comparison.
         p.sha256 = "xyz";
         return p;
       },
       Kind::ManifestError, "is not 64 hexadecimal digits"},
      {"file URL naming a device", fixed(P{"1", "file:///dev/zero", std::string(64, '0'), 10}),
       Kind::StdIoError, "not a regular file"},
      {"file URL naming a folder",
       [&](auto&, auto& s, auto&) {
         // The URL ends in "/" and names the scratch folder itself, which is not a regular file.
         return P{"1", "file://" + s.string() + "/", std::string(64, '0'), 10};
       },
       Kind::StdIoError, "not a regular file"},
      {"file URL with a host", fixed(P{"1", "file://server/agent.zip", "", 1}), Kind::InvalidUrl,
       "InvalidUrl(file://server/agent.zip): "},
      {"missing file",
       [&](auto&, auto& s, auto&) {
         // The file is absent, so the error carries the system's errno text.
         return P{"1", "file://" + s.string() + "/none.zip", std::string(64, '0'), 1};
       },
       Kind::StdIoError, "No such file or directory"},
      {"no URL at all", fixed(P{"1", "agent.zip", "", 1}), Kind::UrlParseError,
       "relative URL without a base"},
      {"another scheme", fixed(P{"1", "ftp://h/agent.zip", "", 1}), Kind::HttpRequestError,
       "builder error for url (ftp://h/agent.zip): URL scheme is not allowed"},
      {"HTTP", [&](auto& b, auto&, auto& server) { return package_for(served(server, b), b); },
       Kind::InstallerError, ""},
      {"HTTP redirect",
       [&](auto& b, auto&, auto& server) {
         // The redirect at 483 uses a path relative to the same server, which must be resolved and
         // followed to /blob/1.
         server.on("GET", "/blob/1").reply(Reply::bytes(200, b, std::nullopt));
         server.on("GET", "/dl/agent.zip").reply(Reply::redirect(302, "/blob/1"));
         return package_for(server.origin() + "/dl/agent.zip", b);
       },
       Kind::InstallerError, ""},
      {"HTTP 404",
       [&](auto& b, auto&, auto& server) {
         server.on("GET", "/pkg/agent.zip").reply(Reply::text(404, "gone"));
         return package_for(server.origin() + "/pkg/agent.zip", b);
       },
       Kind::HttpRequestError,
       "HTTP status client error (404 Not Found) for url (http://127.0.0.1:"},
      {"HTTP 500",
       [&](auto& b, auto&, auto& server) {
         server.on("GET", "/pkg/agent.zip").reply(Reply::text(500, "down"));
         return package_for(server.origin() + "/pkg/agent.zip", b);
       },
       Kind::HttpRequestError, "HTTP status server error (500 Internal Server Error)"},
      {"HTTP body cut off",
       [&](auto& b, auto&, auto& server) {
         // Sends the status and then only half of the body before closing, which must end as a
         // body error.
         server.on("GET", "/pkg/agent.zip").reply(Reply::cut_off(200, b, b.size() / 2));
         return package_for(server.origin() + "/pkg/agent.zip", b);
       },
       Kind::HttpRequestError, "request or response body error for url"},
      {"HTTP server that never answers",
       [&](auto& b, auto&, auto& server) {
         // The request is never answered, so the 500 ms head_timeout set below ends it.
         server.on("GET", "/pkg/agent.zip").reply(Reply::never());
         return package_for(server.origin() + "/pkg/agent.zip", b);
       },
       Kind::HttpRequestError, "error sending request for url (http://127.0.0.1:"},
  };
  // Short head and idle limits, so the cut-off and silent-server cases end in about half a second.
  DownloadSettings settings;
  settings.head_timeout = std::chrono::milliseconds(500);
  settings.idle_timeout = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server and scratch folder for each case, so requests() holds only this case's
    // requests.
    FakeServer server(FakeServer::Options{.base_path = ""});
    TempDir scratch;
    const fs::path target = scratch.path() / "out";
    const auto package = c.package(zip, scratch.path(), server);
    auto result = download_package(package, target, settings);
    // The target folder is made first, whatever follows.
    EXPECT_TRUE(fs::is_directory(target));
    if (c.error_text.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(tree(target), kStripped);
    } else {
      expect_failure(result, c.error_kind, c.error_text, target);
    }
    // No request of any case may carry credentials.
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.header("Authorization"), std::nullopt);
    }
  }
}

// A server on loopback that announces a body of `length` bytes and then sends one byte
// every `interval` (never, when `interval` is zero), for the body's time limits.
class SlowServer {
 public:
  // Binds port 0 on loopback, since value-initialisation leaves sin_port zero, so the kernel picks
  // a free port, which getsockname then reads back. The backlog is 1, because only one client is
  // accepted.
  SlowServer(std::size_t length, std::chrono::milliseconds interval) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread accepts a single connection and reads the request once without parsing it. It
    // answers with a head announcing `length` bytes and the first body byte, then either waits or
    // sends the rest one byte per interval.
    thread_ = std::thread([this, length, interval] {
      const int c = ::accept(listener_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before any client connects.
      if (c < 0) return;
      {
        // connection_ is published under the mutex, so the destructor can shut the socket down to
        // wake a blocked recv.
        std::lock_guard lock(connection_mutex_);
        connection_ = c;
      }
      char request[4096];
      (void)::recv(c, request, sizeof request, 0);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\nx";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      if (interval.count() == 0) {
        // Nothing more, until the client gives up and closes (or the test ends).
        while (::recv(c, request, sizeof request, 0) > 0) {
        }
      }
      // The pace is what these tests are about: the download's own limits run on real
      // time, in the HTTP library, which has no clock of ours.
      for (std::size_t sent = 1; interval.count() != 0 && !stop_ && sent < length; ++sent) {
        std::this_thread::sleep_for(interval);
        // A failed send means the client has gone, so the pacing stops at once.
        if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
      }
      // The descriptor is cleared under the lock before it is closed, so the destructor never
      // shuts down a number that is closed or reused.
      std::lock_guard lock(connection_mutex_);
      connection_ = -1;
      ::close(c);
    });
  }
  // stop_ ends the pacing loop, the shutdowns wake accept and recv, and the join comes before the
  // listener is closed, so the thread never uses a closed descriptor.
  ~SlowServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Wakes a wait for the client that never closed.
    {
      std::lock_guard lock(connection_mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
  }
  // The path ends in /agent.zip so the download treats the body as a zip. The thread never reads
  // the path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/agent.zip"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex connection_mutex_;
  int connection_ = -1;  // the accepted connection while it is open
  std::thread thread_;
};

// Checks the two body time limits apart: the idle limit for a body that stops, and the total cap
// for one that keeps arriving too slowly.
TEST(DownloadPackage, BodyIdleLimitAndOverallCap) {
  DownloadSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(300);
  // Far apart, so that a loaded machine cannot mistake one limit for the other.
  settings.total_timeout = std::chrono::milliseconds(5000);
  TempDir scratch;
  // At one byte per 100 ms, this 1000-byte body would take about 100 s, far past the 5 s total
  // cap.
  const std::string body(1000, 'x');
  {
    // A body that stops arriving ends after the idle limit.
    SlowServer stalled(body.size(), std::chrono::milliseconds(0));
    const auto start = std::chrono::steady_clock::now();
    // The target is the scratch folder itself, which must stay empty.
    auto result = download_package(package_for(stalled.url(), body), scratch.path(), settings);
    expect_failure(
        result, Kind::HttpRequestError,
        "request or response body error for url (" + stalled.url() + "): operation timed out",
        scratch.path());
    // 4000 ms is below the 5000 ms total cap, so the stall must have been ended by the 300 ms idle
    // limit and not by the cap.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  }
  {
    // A body that keeps arriving, though too slowly, ends at the overall cap.
    SlowServer dribbling(body.size(), std::chrono::milliseconds(100));
    // Bytes arrive every 100 ms, well inside the 300 ms idle limit, so only the total cap can end
    // this download.
    auto result = download_package(package_for(dribbling.url(), body), scratch.path(), settings);
    expect_failure(result, Kind::HttpRequestError, "operation timed out", scratch.path());
  }
}

TEST(DownloadPackage, HttpsWithTheServersCa) {
  // A TLS FakeServer whose certificate is trusted only when its CA is passed in ca_pem.
  auto server = FakeServer::tls();
  TempDir source;
  const std::string zip = zip_of_agent("-9")(source.path());
  server->on("GET", "/pkg/agent.zip").reply(Reply::bytes(200, zip, "application/zip"));
  const auto package = package_for(server->base_url() + "/pkg/agent.zip", zip);
  TempDir scratch;

  // Without ca_pem the server's certificate is not trusted, so the request itself fails.
  auto untrusted = download_package(package, scratch.path() / "a");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), Kind::HttpRequestError);

  DownloadSettings settings;
  settings.ca_pem = server->ca_pem();
  // The capture starts after the untrusted attempt, so the single line checked comes from the
  // trusted download alone.
  base::log::ScopedCapture capture;
  auto result = download_package(package, scratch.path() / "b", settings);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(tree(*result), kStripped);
  const auto lines = capture.sink().entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "self_update::package");
  EXPECT_EQ(lines[0].message,
            "Downloading '" + package.url + "' to '" + (scratch.path() / "b").string() + "'");
}

// The download carries no body and no credentials: a redirect may take it to another
// origin (a mirror), but never from https to http, where the package could be swapped on
// the way. The refusal names both addresses without their queries.
TEST(DownloadPackage, FollowsRedirectsToAnotherOriginButNeverFromHttpsToHttp) {
  TempDir source;
  const std::string zip = zip_of_agent("-9")(source.path());
  // The mirror and the origin are two separate plain-HTTP servers, so the first redirect crosses
  // origins but stays on http.
  FakeServer mirror(FakeServer::Options{.base_path = ""});
  mirror.on("GET", "/blob/agent.zip").reply(Reply::bytes(200, zip, "application/zip"));
  FakeServer origin(FakeServer::Options{.base_path = ""});
  origin.on("GET", "/dl/agent.zip")
      .reply(Reply::redirect(302, mirror.origin() + "/blob/agent.zip"));
  TempDir scratch;

  auto followed =
      download_package(package_for(origin.origin() + "/dl/agent.zip", zip), scratch.path() / "a");
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(tree(*followed), kStripped);
  // The redirect reached the mirror once, and without an Authorization header.
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(mirror.requests()[0].header("Authorization"), std::nullopt);

  // Cleared so that the final check sees only what the https attempts sent.
  mirror.clear_requests();
  auto secure = FakeServer::tls();
  // Both a 302 and a 307 from https to http must be refused.
  for (int status : {302, 307}) {
    const std::string path = "/dl/" + std::to_string(status) + "/agent.zip";
    // "*": the last segment with its query.
    secure->on("GET", "/dl/" + std::to_string(status) + "/*")
        .reply(Reply::redirect(status, mirror.origin() + "/blob/agent.zip?sig=1"));
    DownloadSettings settings;
    settings.ca_pem = secure->ca_pem();
    const fs::path target = scratch.path() / std::to_string(status);
    // The request URL carries "?token=t" and the Location carries "?sig=1". The expected display
    // below shows neither query.
    auto refused = download_package(package_for(secure->base_url() + path + "?token=t", zip),
                                    target, settings);
    expect_failure(refused, Kind::HttpRequestError, "", target);
    EXPECT_EQ(refused.error().display(), "error following redirect for url (" + secure->base_url() +
                                             path + "): refused to follow the redirect to " +
                                             mirror.origin() +
                                             "/blob/agent.zip: it leads from https to http");
  }
  // The refusal comes before any request is made to the http address.
  EXPECT_TRUE(mirror.requests().empty());
}

}  // namespace

// Whatever an https host answers in Location, the download ends with an error of its own:
// a refusal that names the target without its user information, or the end of a
// redirect followed or not readable.
TEST(DownloadPackage, AnyLocationFromHttpsEndsCleanly) {
  // One TLS server serves every case on its own path, with its CA trusted, so each case is decided
  // by its Location alone.
  auto secure = FakeServer::tls();
  DownloadSettings settings;
  settings.ca_pem = secure->ca_pem();
  struct Case {
    std::string label;
    std::string location;
    // The display text after "… for url (URL)": the refused target, or another ending.
    std::optional<std::string> refused;
    std::string otherwise = "";
  };
  // Next to 64 KiB: the longest header value the fake server (Beast) writes.
  const std::size_t longest = 64 * 1024 - 3;
  const std::string tail = "@127.0.0.1/x";
  // `refused` is the target named after "refused to follow the redirect to", with user information
  // and query dropped. Cases with nullopt are followed, or end with the error in `otherwise`.
  const std::vector<Case> cases = {
      {"scheme and at sign only", "http:@", "http:"},
      {"upper-case scheme", "HTTP:@", "HTTP:"},
      {"empty user and host", "http://@/", "http:///"},
      {"user information of an unreadable target", "http://u:p@/x?q", "http:///x"},
      {"user information, backslashes", "http:\\\\u:p@\\x", "http:\\\\\\x"},
      {"64 KiB of at signs", "http:" + std::string(longest - 5, '@'), "http:"},
      {"64 KiB of user information", "http://" + std::string(longest - 7 - tail.size(), 'u') + tail,
       "http://127.0.0.1/x"},
      {"CR LF and a header after it", "http:@\r\nX-Extra: 1", "http:"},
      {"CR LF ending the head", "http:@\r\n\r\n", "http:"},
      // Followed: a path of the same host, where nothing is.
      {"at sign only", "@", std::nullopt, "HTTP status client error (404 Not Found) for url"},
      {"https without anything", "https:", std::nullopt, "error following redirect for url"},
      {"empty", "", std::nullopt, "HTTP status redirection (302 Found) for url"},
      {"NUL", std::string("http://a\0@b/", 12), std::nullopt, "error sending request for url"},
  };
  TempDir scratch;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own path /dl/<n>/agent.zip, with n counting from 1.
    const std::string path = "/dl/" + std::to_string(++n) + "/agent.zip";
    const std::string url = secure->base_url() + path;
    secure->on("GET", path).reply(Reply::redirect(302, c.location));
    const fs::path target = scratch.path() / std::to_string(n);
    // The bytes only fill in the package's size and digest; no case reaches the point where they
    // are compared.
    auto result = download_package(package_for(url, "zip bytes"), target, settings);
    expect_failure(result, Kind::HttpRequestError, "", target);
    // Either the refusal text for an https-to-http redirect, or the case's other ending followed
    // by " (url)".
    const std::string expected = c.refused ? "error following redirect for url (" + url +
                                                 "): refused to follow the redirect to " +
                                                 *c.refused + ": it leads from https to http"
                                           : c.otherwise + " (" + url + ")";
    // Only the first expected.size() characters are compared, so whatever the display adds after
    // them is not checked.
    EXPECT_EQ(result.error().display().substr(0, expected.size()), expected);
  }
}

// A callback of the download that throws (an allocation failing in it) stops the transfer
// through curl's failure code; the download ends with that error and writes nothing.
TEST(DownloadPackage, ACallbackThatThrowsEndsTheDownloadWithItsError) {
  auto server = FakeServer::tls();
  TempDir source;
  const std::string zip = zip_of_agent("-9")(source.path());
  server->on("GET", "/pkg/agent.zip").reply(Reply::bytes(200, zip, "application/zip"));
  const std::string url = server->base_url() + "/pkg/agent.zip";
  DownloadSettings settings;
  settings.ca_pem = server->ca_pem();
  TempDir scratch;
  // Each fault point's name is paired with the start of the display text its failure must give.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"update download header", "error sending request"},
      {"update download progress", "error sending request"},
      {"update download body", "request or response body error"},
  };
  for (const auto& [point, kind] : cases) {
    SCOPED_TRACE(point);
    const fs::path target = scratch.path() / point;
    // Armed makes the named point throw std::bad_alloc and ends with the loop iteration, so only
    // one point is live at a time.
    base::fault_point::Armed armed(point);
    auto result = download_package(package_for(url, zip), target, settings);
    EXPECT_TRUE(armed.fired());
    expect_failure(result, Kind::HttpRequestError, "", target);
    // The display is the error's kind text, then the URL, then the exception's own text.
    EXPECT_EQ(result.error().display(), kind + " for url (" + url + "): std::bad_alloc");
  }
  // With every point disarmed, a new download succeeds, so a callback that threw leaves nothing
  // behind that blocks the next transfer.
  auto after = download_package(package_for(url, zip), scratch.path() / "after", settings);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(tree(*after), kStripped);
}

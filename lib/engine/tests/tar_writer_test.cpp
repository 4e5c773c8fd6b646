/*
 * Checks the tar writer and the path helpers beside it. Single-entry archives are compared byte
 * for byte with headers assembled here, then read back by libarchive and by the system tar, which
 * lists and extracts them into a temporary directory. Further tables pin down which names are
 * refused, how entry names are joined and normalised, and how the last name of a path is taken.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "engine/tar_archive.h"
#include "tar_test_support.h"

namespace engine {
namespace {

using testing::read_file;
using testing::run;
using testing::sh_quote;
using testing::TempDir;
using testing::write_file;

// A header block built field by field from literal texts, checksum included.
std::string golden_header(std::string_view name, std::string_view size, char type, bool owner_zero,
                          std::string_view checksum) {
  // Fields are written at their ustar offsets: mode at 100, uid and gid at 108 and 116, size at
  // 124, mtime at 136, checksum at 148, type at 156 and the GNU magic at 257; everything else
  // stays NUL.
  std::string b(512, '\0');
  auto put = [&](std::size_t at, std::string_view text) { b.replace(at, text.size(), text); };
  put(0, name);
  put(100, std::string_view("0000644\0", 8));
  // Only the long-name header gets zeroed owner fields; a file header leaves uid and gid all NUL.
  if (owner_zero) {
    put(108, std::string_view("0000000\0", 8));
    put(116, std::string_view("0000000\0", 8));
  }
  put(124, size);
  put(136, std::string_view("00000000000\0", 12));
  put(148, checksum);
  b[156] = type;
  put(257, std::string_view("ustar  \0", 8));
  return b;
}

std::string padded(std::string data) {
  // The outer modulo keeps an exact multiple from gaining a whole block: 5 bytes gain 507 NULs,
  // while 0 or 512 bytes gain none.
  data.append((512 - data.size() % 512) % 512, '\0');
  return data;
}

// Two zero blocks close every archive.
const std::string kEnd(1024, '\0');

TEST(SingleFileTar, GoldenBytes) {
  std::string short_name = golden_header("data/a.txt", std::string_view("00000000005\0", 12), '\0',
                                         false, std::string_view("0006252\0", 8)) +
                           padded("hello") + kEnd;
  EXPECT_EQ(single_file_tar("data/a.txt", "hello").value(), short_name);

  std::string empty = golden_header("empty", std::string_view("00000000000\0", 12), '\0', false,
                                    std::string_view("0005434\0", 8)) +
                      kEnd;
  EXPECT_EQ(single_file_tar("empty", "").value(), empty);

  // 122 bytes plus a NUL make 123, octal 173, the size of the @LongLink entry; its data pads to
  // one block, and the file header that follows holds only the first 100 bytes.
  std::string name = "d/" + std::string(120, 'x');
  std::string long_name = golden_header("././@LongLink", std::string_view("00000000173\0", 12), 'L',
                                        true, std::string_view("0007774\0", 8)) +
                          padded(name + '\0') +
                          golden_header(name.substr(0, 100), std::string_view("00000000003\0", 12),
                                        '\0', false, std::string_view("0033563\0", 8)) +
                          padded("abc") + kEnd;
  EXPECT_EQ(single_file_tar(name, "abc").value(), long_name);
}

TEST(SingleFileTar, NameOfExactly100BytesNeedsNoLongNameEntry) {
  std::string name(100, 'n');
  std::string archive = single_file_tar(name, "x").value();
  // One header block, "x" padded to one block, and the two end blocks; a type of NUL means a plain
  // file with no long-name entry in front.
  EXPECT_EQ(archive.size(), 512u + 512u + 1024u);
  EXPECT_EQ(archive.substr(0, 100), name);
  EXPECT_EQ(archive[156], '\0');
}

TEST(SingleFileTar, LongNameIsCutBackToWholeCharactersInTheFileHeader) {
  // 99 ASCII bytes then a two-byte character: the 100-byte field cannot hold it whole.
  std::string name = std::string(99, 'a') + "\xc3\xa9" + "/z";
  std::string archive = single_file_tar(name, "").value();
  // The long-name header and its single data block (103 name bytes plus a NUL, padded to 512) come
  // first, so the file's own header starts at 1024.
  std::string own_header = archive.substr(1024, 512);
  // Keeping the first byte of the two-byte character would split it, so the field stops after the
  // 99 ASCII bytes.
  EXPECT_EQ(own_header.substr(0, 100), std::string(99, 'a') + '\0');
}

// Reads every entry of an archive with libarchive: (name, size, mode, uid, gid, mtime,
// content) in a line each.
std::string read_with_libarchive(const std::string& bytes) {
  struct archive* a = archive_read_new();
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  std::string out;
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The buffer is sized from the header, so a short read leaves NULs that would show up in the
    // compared line.
    std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, content.data(), content.size());
    // Mode is printed in octal and includes the type bits, so a regular 0644 file reads as 100644.
    out += fmt::format("{} {} {:o} {} {} {} {} {}\n", archive_entry_pathname(e),
                       archive_entry_size(e), archive_entry_mode(e), archive_entry_uid(e),
                       archive_entry_gid(e), archive_entry_mtime(e),
                       archive_entry_filetype(e) == AE_IFREG ? "file" : "other", content);
  }
  archive_read_free(a);
  return out;
}

TEST(SingleFileTar, LibarchiveReadsTheEntryBack) {
  std::string long_name = "data/" + std::string(150, 'q') + "/file.bin";
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c :
       {Case{"data/a.txt", "hello"}, Case{"zero", ""}, Case{long_name, std::string(700, 'z')}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_with_libarchive(single_file_tar(c.name, c.content).value()),
              fmt::format("{} {} 100644 0 0 0 file {}\n", c.name, c.content.size(), c.content));
  }
}

TEST(SingleFileTar, RealTarListsAndExtractsTheFile) {
  TempDir dir;
  std::string long_name = "data/" + std::string(140, 'L') + "/file.txt";
  struct Case {
    std::string name;
    std::string content;
  };
  int i = 0;
  for (const Case& c : {Case{"data/a.txt", "hello\n"}, Case{"data/zero", ""},
                        Case{long_name, std::string(513, 'c')}}) {
    SCOPED_TRACE(c.name);
    auto tar_path = dir.path() / fmt::format("{}.tar", i);
    auto out = dir.path() / fmt::format("out{}", i++);
    std::filesystem::create_directory(out);
    write_file(tar_path, single_file_tar(c.name, c.content).value());

    bool ok = false;
    // TZ=UTC fixes the date of mtime 0, and squeezing spaces removes tar's column alignment so the
    // line can be matched exactly.
    std::string listing =
        run("TZ=UTC tar --numeric-owner -tvf " + sh_quote(tar_path) + " | tr -s ' '", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(listing,
              fmt::format("-rw-r--r-- 0/0 {} 1970-01-01 00:00 {}\n", c.content.size(), c.name));

    // -p keeps the archived mode, so the 0644 check does not depend on the umask.
    run("tar -xpf " + sh_quote(tar_path) + " -C " + sh_quote(out) + " 2>&1", &ok);
    ASSERT_TRUE(ok);
    auto file = out / c.name;
    EXPECT_EQ(read_file(file), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtime, 0);
  }
}

TEST(SingleFileTar, RefusesNamesThatCannotBeEntries) {
  using Kind = TarError::Kind;
  struct Case {
    std::string name;
    Kind kind;
  };
  // A NUL has a kind of its own; empty, absolute, drive-prefixed and climbing names, backslash
  // forms included, are BadName, and each error carries the name as given.
  for (const Case& c : {Case{std::string("data/a\0b", 8), Kind::NulInName}, Case{"", Kind::BadName},
                        Case{"/etc/passwd", Kind::BadName}, Case{"C:/data/a.txt", Kind::BadName},
                        Case{"data/../a", Kind::BadName}, Case{"..", Kind::BadName},
                        Case{"data\\..\\a", Kind::BadName}}) {
    SCOPED_TRACE(c.name);
    auto result = single_file_tar(c.name, "x");
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error(), TarError(c.kind, c.name));
  }
  // display() writes the NUL as an escaped \0 inside quotes.
  EXPECT_EQ(TarError(Kind::NulInName, std::string("a\0b", 3)).display(),
            "entry name contains a NUL byte: \"a\\0b\"");
  EXPECT_EQ(fmt::format("{:?}", TarError(Kind::BadName, "..")), "BadName(\"..\")");
}

TEST(EntryName, JoinsThePathAndDropsTheRoot) {
  struct Case {
    std::string local_path, rest, expected;
  };
  for (const Case& c : {
           // A leading root or separator is dropped and the rest is appended with single slashes;
           // backslashes become slashes and "." parts vanish.
           Case{"/data", "/x/a.txt", "data/x/a.txt"},
           Case{"/data", "a.txt", "data/a.txt"},
           Case{"/data", "put/a.txt", "data/put/a.txt"},
           Case{"/data", "", "data"},
           Case{"/data/", "//a.txt", "data/a.txt"},
           Case{"\\data", "x\\a.txt", "data/x/a.txt"},
           Case{"/data/./in", "./a.txt", "data/in/a.txt"},
           // A relative path counts from the root; it keeps its first component.
           Case{"data", "/a.txt", "data/a.txt"},
           Case{"./data", "/a.txt", "data/a.txt"},
           Case{"/", "", ""},
           Case{"/data", "/../a", "data/../a"},
           Case{"C:\\data", "/a", "C:/data/a"},
       }) {
    SCOPED_TRACE(c.local_path + " + " + c.rest);
    EXPECT_EQ(entry_name(c.local_path, c.rest), c.expected);
  }
}

TEST(FileName, TakesTheLastNameOfTheContainerPath) {
  struct Case {
    std::string local_path;
    std::optional<std::string> expected;
  };
  for (const Case& c : {
           // A trailing separator is ignored and a final "." gives its parent's name; a root, an
           // empty path, a bare drive, "." or a final ".." leaves no name.
           Case{"/out/result.json", "result.json"},
           Case{"/out/result.json/", "result.json"},
           Case{"out\\result.json", "result.json"},
           Case{"/tmp/.", "tmp"},
           Case{"/", std::nullopt},
           Case{"", std::nullopt},
           Case{"/tmp/..", std::nullopt},
           Case{"C:", std::nullopt},
           Case{".", std::nullopt},
       }) {
    SCOPED_TRACE(c.local_path);
    EXPECT_EQ(file_name(c.local_path), c.expected);
  }
}

}  // namespace
}  // namespace engine

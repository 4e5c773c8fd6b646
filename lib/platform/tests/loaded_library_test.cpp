// Libraries loaded at run time: libarchive's table, and what the loader says when a
// library cannot be had.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/archive_library.h"
#include "platform/loaded_library.h"

namespace {

using testing::StartsWith;

// Checks libarchive loaded at run time and the loader's error reporting. platform::archive_library
// must hand back the same table on every call, and that table's function pointers must run a real
// tar read. load_archive_library must turn a library that cannot be opened, or one lacking the
// entry points, into an error with a fixed prefix. LoadedLibrary::bind must leave absent symbols
// null, and problem() must name the first one that was absent.
TEST(ArchiveLibrary, LoadsOnceAndMakesArchives) {
  auto first = platform::archive_library();
  ASSERT_TRUE(first) << first.error().text;
  auto again = platform::archive_library();
  ASSERT_TRUE(again);
  // Both results point at the same table, so the library is loaded only once.
  EXPECT_EQ(*first, *again);
  const platform::ArchiveLibrary& la = **first;
  struct archive* reader = la.read_new();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(la.read_support_format_tar(reader), ARCHIVE_OK);
  static constexpr char kEmpty[1024] = {};  // a tar archive's end: two zero blocks
  ASSERT_EQ(la.read_open_memory(reader, kEmpty, sizeof kEmpty), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  // With nothing before the end marker, the first header read reports ARCHIVE_EOF.
  EXPECT_EQ(la.read_next_header(reader, &entry), ARCHIVE_EOF);
  EXPECT_EQ(la.read_free(reader), ARCHIVE_OK);
}

TEST(ArchiveLibrary, ALibraryThatCannotBeHadIsAClearError) {
  struct Case {
    std::string library;
    std::string message;  // its start
  };
  // Only each message's start is compared, so whatever the system loader appends after it does not
  // matter.
  const Case cases[] = {
      {"libvorn-no-such-archive.so.13",
       "cannot use the archive library: libvorn-no-such-archive.so.13: cannot open shared "
       "object file"},
      {"/nonexistent/libarchive.so.13",
       "cannot use the archive library: /nonexistent/libarchive.so.13: cannot open shared "
       "object file"},
      // A real library, which has none of the entry points.
      {"libz.so.1",
       "cannot use the archive library: libz.so.1 has no entry point archive_read_new"},
  };
  for (const auto& c : cases) {
    auto loaded = platform::load_archive_library(c.library);
    ASSERT_FALSE(loaded) << c.library;
    EXPECT_THAT(loaded.error().text, StartsWith(c.message));
  }
}

TEST(LoadedLibrary, NamesTheFirstMissingEntryPoint) {
  platform::LoadedLibrary library("libz.so.1");
  ASSERT_TRUE(library.loaded()) << library.load_error();
  const char* (*found)() = nullptr;
  int (*missing)() = nullptr;
  int (*also_missing)() = nullptr;
  // A failed bind does not stop the later ones: all three are tried.
  library.bind(found, "zlibVersion");
  library.bind(missing, "vorn_no_such_function");
  library.bind(also_missing, "vorn_nor_this_one");
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(also_missing, nullptr);
  // The second miss does not replace the first name recorded.
  EXPECT_EQ(library.missing(), "vorn_no_such_function");
  EXPECT_EQ(library.problem(), "libz.so.1 has no entry point vorn_no_such_function");

  platform::LoadedLibrary absent("libvorn-absent.so.1");
  EXPECT_FALSE(absent.loaded());
  EXPECT_THAT(absent.load_error(), StartsWith("libvorn-absent.so.1: cannot open shared object"));
  EXPECT_EQ(absent.problem(), absent.load_error());
  // found is non-null from the earlier bind, so a null here shows that bind clears the pointer
  // when the library never opened.
  absent.bind(found, "zlibVersion");
  EXPECT_EQ(found, nullptr);

  platform::LoadedLibrary complete("libz.so.1");
  complete.bind(found, "zlibVersion");
  EXPECT_EQ(complete.problem(), std::nullopt);
}

}  // namespace

/*
 * Builds a table of libarchive entry points by loading the shared library at run time and
 * resolving each function by its exported name. The static_asserts check at compile time that each
 * slot has the type of the matching libarchive declaration. load_archive_library loads and binds
 * any library name and fails as a whole when the library cannot be opened or lacks an entry point.
 * archive_library loads kArchiveLibrary once per process and gives every caller a pointer to that
 * one table.
 */
#include "platform/archive_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <type_traits>

namespace platform {

// The table's own declarations are those of the libarchive it is built against.
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_new), decltype(&::archive_read_new)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_free), decltype(&::archive_read_free)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_support_filter_gzip),
                             decltype(&::archive_read_support_filter_gzip)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_support_format_empty),
                             decltype(&::archive_read_support_format_empty)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_support_format_gnutar),
                             decltype(&::archive_read_support_format_gnutar)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_support_format_tar),
                             decltype(&::archive_read_support_format_tar)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_support_format_zip),
                             decltype(&::archive_read_support_format_zip)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_open_memory),
                             decltype(&::archive_read_open_memory)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::read_open_fd), decltype(&::archive_read_open_fd)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_next_header),
                             decltype(&::archive_read_next_header)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::read_data_block),
                             decltype(&::archive_read_data_block)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::error_string), decltype(&::archive_error_string)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::format_name), decltype(&::archive_format_name)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::write_disk_new), decltype(&::archive_write_disk_new)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::write_disk_set_options),
                             decltype(&::archive_write_disk_set_options)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::write_header), decltype(&::archive_write_header)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::write_data_block),
                             decltype(&::archive_write_data_block)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::write_finish_entry),
                             decltype(&::archive_write_finish_entry)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::write_close), decltype(&::archive_write_close)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::write_free), decltype(&::archive_write_free)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::entry_pathname), decltype(&::archive_entry_pathname)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::entry_set_pathname),
                             decltype(&::archive_entry_set_pathname)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::entry_filetype), decltype(&::archive_entry_filetype)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::entry_hardlink), decltype(&::archive_entry_hardlink)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::entry_symlink), decltype(&::archive_entry_symlink)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::entry_size), decltype(&::archive_entry_size)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::entry_size_is_set),
                             decltype(&::archive_entry_size_is_set)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::entry_perm), decltype(&::archive_entry_perm)>);
static_assert(
    std::is_same_v<decltype(ArchiveLibrary::entry_mtime), decltype(&::archive_entry_mtime)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::entry_mtime_nsec),
                             decltype(&::archive_entry_mtime_nsec)>);
static_assert(std::is_same_v<decltype(ArchiveLibrary::entry_is_encrypted),
                             decltype(&::archive_entry_is_encrypted)>);

// Fills every slot of the table by name without checking the slots one by one. A single problem()
// check after the last bind decides, so a failure reports what LoadedLibrary::problem() gives: the
// load error, else the first entry point it could not find. A partly filled table is never
// returned.
base::Result<ArchiveLibrary, LibraryError> load_archive_library(const std::string& library) {
  // The library is opened in the constructor; a failed open is remembered and reported by
  // problem() below rather than thrown.
  LoadedLibrary loaded(library);
  // Value-initialized, so every function pointer starts null before its bind.
  ArchiveLibrary table{};
  loaded.bind(table.read_new, "archive_read_new");
  loaded.bind(table.read_free, "archive_read_free");
  loaded.bind(table.read_support_filter_gzip, "archive_read_support_filter_gzip");
  loaded.bind(table.read_support_format_empty, "archive_read_support_format_empty");
  loaded.bind(table.read_support_format_gnutar, "archive_read_support_format_gnutar");
  loaded.bind(table.read_support_format_tar, "archive_read_support_format_tar");
  loaded.bind(table.read_support_format_zip, "archive_read_support_format_zip");
  loaded.bind(table.read_open_memory, "archive_read_open_memory");
  loaded.bind(table.read_open_fd, "archive_read_open_fd");
  loaded.bind(table.read_next_header, "archive_read_next_header");
  loaded.bind(table.read_data_block, "archive_read_data_block");
  loaded.bind(table.error_string, "archive_error_string");
  loaded.bind(table.format_name, "archive_format_name");
  loaded.bind(table.write_disk_new, "archive_write_disk_new");
  loaded.bind(table.write_disk_set_options, "archive_write_disk_set_options");
  loaded.bind(table.write_header, "archive_write_header");
  loaded.bind(table.write_data_block, "archive_write_data_block");
  loaded.bind(table.write_finish_entry, "archive_write_finish_entry");
  loaded.bind(table.write_close, "archive_write_close");
  loaded.bind(table.write_free, "archive_write_free");
  loaded.bind(table.entry_pathname, "archive_entry_pathname");
  loaded.bind(table.entry_set_pathname, "archive_entry_set_pathname");
  loaded.bind(table.entry_filetype, "archive_entry_filetype");
  loaded.bind(table.entry_hardlink, "archive_entry_hardlink");
  loaded.bind(table.entry_symlink, "archive_entry_symlink");
  loaded.bind(table.entry_size, "archive_entry_size");
  loaded.bind(table.entry_size_is_set, "archive_entry_size_is_set");
  loaded.bind(table.entry_perm, "archive_entry_perm");
  loaded.bind(table.entry_mtime, "archive_entry_mtime");
  loaded.bind(table.entry_mtime_nsec, "archive_entry_mtime_nsec");
  loaded.bind(table.entry_is_encrypted, "archive_entry_is_encrypted");
  // The prefix shows which table failed, e.g. "cannot use the archive library: " followed by the
  // dlerror text or the missing entry point.
  if (auto why = loaded.problem()) return LibraryError{"cannot use the archive library: " + *why};
  // Converts the filled table to the success side of the Result.
  return table;
}

// The function-local static is initialized once, on the first call, even when threads race for it;
// every later call reuses that result.
base::Result<const ArchiveLibrary*, LibraryError> archive_library() {
  static const base::Result<ArchiveLibrary, LibraryError> loaded =
      load_archive_library(kArchiveLibrary);
  // A failed load is cached like a good one, so the library is never tried again and every call
  // returns the same error.
  if (!loaded) return loaded.error();
  // The pointer refers to the static itself, so it stays valid for the rest of the process and all
  // callers share one table.
  return &*loaded;
}

}  // namespace platform

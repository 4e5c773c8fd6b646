// libarchive, loaded when an archive is first read or written: only the copies out of a
// container and the unpacking of an update use it, and the library with what it pulls in
// (libxml2, ICU, the compression libraries) would otherwise be mapped by every agent
// that never does either. Both users share this one table, so the library is loaded once
// whichever comes first.
//
// libarchive's own headers give the types, the constants and, through decltype, each
// entry point's exact type; only the table is called, never the declared functions.
// Thread safety: the loaders may be called from any thread at once; the entry points
// have libarchive's own rules (one archive object per thread at a time).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "base/result.h"
#include "platform/loaded_library.h"

namespace platform {

// The library's name as the dynamic loader looks it up.
inline constexpr const char* kArchiveLibrary = "libarchive.so.13";

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_empty) read_support_format_empty;
  decltype(&::archive_read_support_format_gnutar) read_support_format_gnutar;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_format_name) format_name;

  decltype(&::archive_write_disk_new) write_disk_new;
  decltype(&::archive_write_disk_set_options) write_disk_set_options;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data_block) write_data_block;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_free) write_free;

  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_set_pathname) entry_set_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_mtime) entry_mtime;
  decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec;
  decltype(&::archive_entry_is_encrypted) entry_is_encrypted;
};

// Loads `library` (a soname or a path) and binds the table. The error says what could not
// be loaded and why, or which entry point is missing.
base::Result<ArchiveLibrary, LibraryError> load_archive_library(const std::string& library);

// The process's table of kArchiveLibrary, loaded by the first call; later calls give the
// first call's result.
base::Result<const ArchiveLibrary*, LibraryError> archive_library();

}  // namespace platform

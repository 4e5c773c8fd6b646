// libarchive, loaded when an archive is first read or written: only the copies out of a
// container and the unpacking of an update use it, and the library with what it pulls in
// (libxml2, ICU, the compression libraries) would otherwise be mapped by every agent
// that never does either. Both users share this one table, so the library is loaded once
// whichever comes first.
//
// The entry points are declared here with the types they have in libarchive 3 (the
// loader checks them against libarchive's own declarations), so that including this
// header brings nothing of libarchive's: a user that needs its constants (ARCHIVE_OK,
// AE_IFREG, the extraction flags) includes <archive.h> or <archive_entry.h> itself. Only
// the table is called, never libarchive's declared functions.
// Thread safety: the loaders may be called from any thread at once; the entry points
// have libarchive's own rules (one archive object per thread at a time).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/result.h"
#include "platform/loaded_library.h"

struct archive;
struct archive_entry;

namespace platform {

// The library's name as the dynamic loader looks it up.
inline constexpr const char* kArchiveLibrary = "libarchive.so.13";

struct ArchiveLibrary {
  archive* (*read_new)();
  int (*read_free)(archive*);
  int (*read_support_filter_gzip)(archive*);
  int (*read_support_format_empty)(archive*);
  int (*read_support_format_gnutar)(archive*);
  int (*read_support_format_tar)(archive*);
  int (*read_support_format_zip)(archive*);
  int (*read_open_memory)(archive*, const void* buffer, std::size_t size);
  int (*read_open_fd)(archive*, int fd, std::size_t block_size);
  int (*read_next_header)(archive*, archive_entry** entry);
  int (*read_data_block)(archive*, const void** block, std::size_t* size, std::int64_t* offset);
  const char* (*error_string)(archive*);
  const char* (*format_name)(archive*);

  archive* (*write_disk_new)();
  int (*write_disk_set_options)(archive*, int flags);
  int (*write_header)(archive*, archive_entry*);
  ssize_t (*write_data_block)(archive*, const void* block, std::size_t size, std::int64_t offset);
  int (*write_finish_entry)(archive*);
  int (*write_close)(archive*);
  int (*write_free)(archive*);

  const char* (*entry_pathname)(archive_entry*);
  void (*entry_set_pathname)(archive_entry*, const char* name);
  mode_t (*entry_filetype)(archive_entry*);
  const char* (*entry_hardlink)(archive_entry*);
  const char* (*entry_symlink)(archive_entry*);
  std::int64_t (*entry_size)(archive_entry*);
  int (*entry_size_is_set)(archive_entry*);
  mode_t (*entry_perm)(archive_entry*);
  std::time_t (*entry_mtime)(archive_entry*);
  long (*entry_mtime_nsec)(archive_entry*);
  int (*entry_is_encrypted)(archive_entry*);
};

// Loads `library` (a soname or a path) and binds the table. The error says what could not
// be loaded and why, or which entry point is missing.
base::Result<ArchiveLibrary, LibraryError> load_archive_library(const std::string& library);

// The process's table of kArchiveLibrary, loaded by the first call; later calls give the
// first call's result.
base::Result<const ArchiveLibrary*, LibraryError> archive_library();

}  // namespace platform

#include "platform/archive_library.h"

namespace platform {

base::Result<ArchiveLibrary, LibraryError> load_archive_library(const std::string& library) {
  LoadedLibrary loaded(library);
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
  if (auto why = loaded.problem()) return LibraryError{"cannot use the archive library: " + *why};
  return table;
}

base::Result<const ArchiveLibrary*, LibraryError> archive_library() {
  static const base::Result<ArchiveLibrary, LibraryError> loaded =
      load_archive_library(kArchiveLibrary);
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace platform

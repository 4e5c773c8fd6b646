// Tar archives between the job's files and containers: the archive of one file that a
// copy into a container uploads, and the unpacking of the archive a copy out of a
// container downloads.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/result.h"

namespace engine {

// The name under which a file of the job lands in the container, relative to the
// container's root: `local_path`, "/" and `rest` split at "/" and "\", with empty and "."
// components dropped and a leading root dropped. A relative `local_path` counts from the
// root, so "data" with "/a.txt" gives "data/a.txt". What the name may not hold (a drive,
// "..", nothing at all) is left to `single_file_tar` to refuse.
std::string entry_name(std::string_view local_path, std::string_view rest);

// The name of the file a copy out of a container takes from its archive: the last
// component of `local_path` split at "/" and "\" (trailing separators, empty and "."
// components ignored); nullopt when that is no name (the root, a drive, "..").
std::optional<std::string> file_name(std::string_view local_path);

// Why the archive of one file could not be made.
class TarError {
 public:
  enum class Kind {
    // The name holds a NUL byte, which would end the name in the header early.
    NulInName,
    // The name is empty, absolute, names a drive or holds a ".." component.
    BadName,
  };

  // An empty name (results need a default error).
  TarError() = default;
  TarError(Kind kind, std::string name);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }

  // What is wrong, with the name quoted.
  std::string display() const;
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const TarError&, const TarError&) = default;

 private:
  Kind kind_ = Kind::BadName;
  std::string name_;
};

[[noreturn]] void throw_exception_from_error(const TarError& e, const boost::source_location&);

// The tar archive (GNU headers) of exactly one regular file named `name` holding
// `content`, with mode 0644, owner and group 0 and modification time 0, followed by the
// archive's end. A name over 100 bytes goes in a GNU long-name entry in front.
base::Result<std::string, TarError> single_file_tar(std::string_view name,
                                                    std::string_view content);

// The same archive in three parts, for content streamed from elsewhere: what comes
// before the `size` bytes of content (the headers, refusing the names `single_file_tar`
// refuses), and what comes after them (the padding and the archive's end).
base::Result<std::string, TarError> single_file_tar_head(std::string_view name, std::uint64_t size);
std::string single_file_tar_tail(std::uint64_t size);

// Unpacks the tar archive `archive` below `work_dir`, creating that directory when it is
// missing. Only regular files and directories are made; entries of any other kind (links,
// devices, FIFOs) and entries whose name holds a ".." component are skipped, and a leading
// "/" is ignored. Every component is made below `work_dir` without following a symbolic
// link, so nothing is written outside it. Files come first, directories after; an
// existing file of the same name is replaced; each entry gets its modification time, and
// one without its owner's write permission is made read-only. Fails on an archive that
// cannot be read or an entry that cannot be written (the file being written is removed),
// and, saying why, when libarchive cannot be loaded (it is loaded on first use).
base::Result<void, base::IoError> unpack_tar(std::string_view archive,
                                             const std::filesystem::path& work_dir);

// The same, reading the archive from `fd` (a pipe or socket will do) as it arrives, so
// that it is never held whole; blocks until the archive's end, then stops reading. The
// descriptor stays open.
base::Result<void, base::IoError> unpack_tar_from(int fd, const std::filesystem::path& work_dir);

}  // namespace engine

// The unpacker of the tar archives copied out of containers, into a fresh folder each
// run. Byte 0's low bit chooses the input's form: the rest is the archive's bytes, or
// the entries of an archive written here (common/shaped_archive.h), so that the fuzzer
// shapes names, kinds, links and modes rather than checksums.
//
// Whatever the archive holds, nothing lands outside the folder and no link, device, FIFO
// or set-user-id file is made (common/fresh_dir.h). From entries of the plain forms,
// whose paths do not clash, the archive unpacks, and every file whose name is safe is
// there with its last entry's bytes and time, read-only when that entry's mode lacks
// its owner's write permission: nothing safe is lost.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/fresh_dir.h"
#include "common/shaped_archive.h"
#include "engine/tar_archive.h"

namespace {

void check_files(const std::filesystem::path& dir,
                 const std::map<std::string, fuzz::ExpectedFile>& files) {
  for (const auto& [name, file] : files) {
    const auto path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fuzz::fail("a file of the archive is missing: " + name);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz::check(bytes == file.data, "a file's bytes differ from its last entry's");
    fuzz::check(st.st_mtim.tv_sec == file.mtime, "a file's time differs from its entry's");
    const bool writable = (st.st_mode & 0222) != 0;
    fuzz::check(writable == ((file.mode & 0200) != 0),
                "a file without its owner's write permission is writable, or the reverse");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FreshDirs dirs;
  if (size == 0) return 0;
  const auto dir = dirs.fresh();
  if ((data[0] & 1) == 0) {
    const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto unpacked = engine::unpack_tar(archive, dir);
    if (!unpacked) fuzz::check(!unpacked.error().display().empty(), "an error without a text");
    dirs.check_and_clear();
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  const auto shaped = fuzz::shaped_archive(in);
  auto unpacked = engine::unpack_tar(fuzz::tar_of(shaped), dir);
  if (!unpacked) fuzz::check(!unpacked.error().display().empty(), "an error without a text");
  if (const auto files = fuzz::expected_files(shaped)) {
    if (!unpacked) fuzz::fail("a plain archive does not unpack: " + unpacked.error().display());
    check_files(dir, *files);
  }
  dirs.check_and_clear();
  return 0;
}

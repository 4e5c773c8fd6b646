// The update package unpacker on any bytes (common/update_input.h: a ".tar.gz" or a
// ".zip"), into a fresh folder each run: nothing lands outside the folder, no link,
// device, FIFO or set-user-id file is made (common/fresh_dir.h), and no more than the
// bound is written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fresh_dir.h"
#include "common/update_input.h"
#include "unpack.h"

namespace {

// Small, so that an archive that unpacks to much more is caught quickly and the disk
// stays clear.
constexpr std::uint64_t kBound = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FreshDirs dirs;
  if (size == 0) return 0;
  const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto dir = dirs.fresh();
  auto unpacked = fuzz::archive_kind(data[0]) == fuzz::ArchiveKind::Zip
                      ? self_update::package::unpack_zip(archive, dir, kBound)
                      : self_update::package::unpack_tar_gz(archive, dir, kBound);
  if (!unpacked) fuzz::check(!unpacked.error().display().empty(), "an error without a text");
  fuzz::check(dirs.check_and_clear() <= kBound, "more written than the bound");
  return 0;
}

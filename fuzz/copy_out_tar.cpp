// The unpacker of the tar archives copied out of containers on any bytes, into a fresh
// folder each run: whatever the archive holds, nothing lands outside the folder and no
// link, device, FIFO or set-user-id file is made (common/fresh_dir.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fresh_dir.h"
#include "engine/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FreshDirs dirs;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto unpacked = engine::unpack_tar(archive, dirs.fresh());
  if (!unpacked) fuzz::check(!unpacked.error().display().empty(), "an error without a text");
  dirs.check_and_clear();
  return 0;
}

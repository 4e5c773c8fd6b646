// Small files read whole, through a descriptor that is close-on-exec: a stream of the C++
// library opens its file without, and a program that another thread starts meanwhile
// (the secret store's helper, the opener) would hold it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The file's first `limit` bytes, all of it when it is shorter; none when it cannot be
// opened or read.
std::optional<std::string> read_file_start(const std::filesystem::path& path, std::size_t limit);

}  // namespace platform

// The local time zone the process converts times with (localtime_r), read from the system
// only when asked: the C library reads it once and keeps it, and would otherwise look at
// its file again at every tzset().
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// Reads the zone anew and puts it in force for the whole process: TZ's when it is set,
// else the machine's (/etc/localtime), read again only when that file was replaced or
// changed. Looks at the file (a stat, and a read when it changed): for a thread that may
// block, never the run time's.
void read_local_zone();

// The file whose change calls for read_local_zone(): /etc/localtime while TZ is unset.
// None while TZ is set, whose zone the C library reads once and keeps. No file-system call.
std::optional<std::filesystem::path> local_zone_file();

}  // namespace platform

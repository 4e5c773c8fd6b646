// Fetching a package archive into memory: a local file or one HTTP(S) GET.
#pragma once

#include <string>

#include "base/result.h"
#include "self_update/error.h"
#include "self_update/package.h"
#include "self_update/update.h"
#include "url.h"

namespace self_update::package {

// The text of a size mismatch; also used when a body or file outgrows the expected size.
UpdateError size_mismatch(std::uint64_t expected, std::string found);

// The archive's bytes. `text` is the URL as the package gives it (for error texts). Reads
// at most `package.size` bytes and one more, so that a longer archive is told apart.
base::Result<std::string, UpdateError> fetch(const url::Url& url, const std::string& text,
                                             const Package& package,
                                             const DownloadSettings& settings);

}  // namespace self_update::package

// Fetching a package archive into memory: a local file or one HTTP(S) GET.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "self_update/error.h"
#include "self_update/update.h"
#include "url.h"
#include "vornlib/messages/package.h"

namespace self_update::package {

// The text of a size mismatch; also used when a body or file outgrows the expected size.
UpdateError size_mismatch(std::uint64_t expected, std::string found);

// The head of a reply as curl hands it over, line by line: the code and reason of its
// status line and its first Location.
struct ReplyHead {
  long status = 0;
  std::string reason;
  std::optional<std::string> location;
};

enum class HeadLine { Status, Field, End };

// Reads one line of a head (with its line break, as curl gives it) into `head`; a status
// line starts a new head.
HeadLine take_head_line(ReplyHead& head, std::string_view line);

// The error to fail with when the redirect from the transfer's current address to
// `location` must not be followed; none when it may be.
std::optional<UpdateError> refused_redirect(std::string_view current, std::string_view location);

// The archive's bytes. `text` is the URL as the package gives it (for error texts). Reads
// at most `package.size` bytes and one more, so that a longer archive is told apart.
base::Result<std::string, UpdateError> fetch(const url::Url& url, const std::string& text,
                                             const vornlib::messages::Package& package,
                                             const DownloadSettings& settings);

}  // namespace self_update::package

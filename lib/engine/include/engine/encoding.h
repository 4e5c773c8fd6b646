// Encoding of the texts a request carries into its path and query, so that no reference
// or value from a job can change which endpoint of the engine is hit.
//
// The engine decodes the path before routing and then resolves "." and ".." segments
// (answering with a redirect, which the client does not follow), so an encoded "/" is
// still a separator to it: references whose "/"-separated parts are empty, "." or ".."
// are refused here rather than sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/percent.h"
#include "base/result.h"
#include "engine/error.h"

namespace engine {

using base::percent_encode;

// A container, exec or volume reference as one path segment ("/" encoded too).
base::Result<std::string, EngineError> path_segment(std::string_view reference);

// An image name ("127.0.0.1:5000/team/app:1"): the same encoding, but "/" stays as it is,
// since the engine's image routes take the name's own separators.
base::Result<std::string, EngineError> image_path(std::string_view name);

using Query = std::vector<std::pair<std::string, std::string>>;

// "?a=1&b=x%20y" with every key and value encoded; the empty text for no parameters.
std::string query_string(const Query& query);

// "true" or "false": a flag as the engine's queries and labels spell it.
inline std::string flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace engine

/*
 * Turns Docker references, image names and query parameters into URL text. References and names
 * first pass check_parts. path_segment then encodes the whole reference in one percent_encode
 * call, while image_path encodes each part on its own and puts the slashes back between them.
 */
#include "engine/encoding.h"

namespace engine {

namespace {

// The engine would resolve a part that is empty, "." or ".." into another path.
base::Result<void, EngineError> check_parts(std::string_view reference) {
  if (reference.empty()) return EngineError::invalid_reference({}, "the reference is empty");
  std::size_t start = 0;
  while (true) {
    std::size_t end = reference.find('/', start);
    std::string_view part =
        reference.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) {
      return EngineError::invalid_reference(std::string(reference),
                                            "it has an empty part between slashes");
    }
    if (part == "." || part == "..") {
      return EngineError::invalid_reference(std::string(reference),
                                            "it has a \".\" or \"..\" part");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

base::Result<std::string, EngineError> path_segment(std::string_view reference) {
  // A rejected reference returns its error before anything is encoded.
  if (auto checked = check_parts(reference); !checked) return checked.error();
  return percent_encode(reference);
}

base::Result<std::string, EngineError> image_path(std::string_view name) {
  if (auto checked = check_parts(name); !checked) return checked.error();
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    out += percent_encode(name.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

std::string query_string(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    // The first pair is preceded by '?' and each later one by '&'; an empty query gives an empty
    // string with no '?'.
    out.push_back(out.empty() ? '?' : '&');
    out += percent_encode(key);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

}  // namespace engine

// The splitter of streamed JSON records on any stream: fed in the pieces the input names
// (common/pieces.h), it gives the same records and the same error as fed whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "common/pieces.h"
#include "engine/stream.h"

namespace {

using engine::JsonRecordSplitter;

struct Outcome {
  std::vector<std::string> records;
  std::optional<std::string> error;
};

// False once the splitter has failed.
bool drain(JsonRecordSplitter& s, Outcome& out) {
  while (true) {
    auto next = s.next();
    if (!next) {
      out.error = next.error().display();
      return false;
    }
    if (!*next) return true;
    out.records.push_back(std::move(**next));
  }
}

Outcome split(std::string_view stream, const std::vector<std::size_t>& cuts) {
  Outcome out;
  JsonRecordSplitter s;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    s.feed(stream.substr(at, end - at));
    at = end;
    if (!drain(s, out)) return out;
  }
  if (auto done = s.finish(); !done) out.error = done.error().display();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces =
      fuzz::split_pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  const Outcome whole = split(pieces.stream, {});
  const Outcome cut = split(pieces.stream, pieces.cuts);
  fuzz::check(whole.records == cut.records, "the records differ");
  fuzz::check(whole.error == cut.error, "the error differs");
  return 0;
}

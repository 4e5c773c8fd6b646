// The decoder of attach, exec and logs output on any stream: read in the pieces the input
// names (common/pieces.h), an 8-byte-framed stream gives the same frames and error as read
// whole; a terminal's stream (bit 4 of the first byte) the same bytes. With a small bound
// on frames, the framed stream gives the frames up to the first one longer than the
// bound, then the bound's error (or the stream's own, when it came first), and the
// decoder never holds more than the bound and a header.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/pieces.h"
#include "engine/stream.h"
#include "test_support/engine_script.h"

namespace {

namespace asio = boost::asio;
using namespace engine;

class Source final : public ByteReader {
 public:
  Source(std::string stream, std::vector<std::size_t> cuts)
      : transport_(std::move(stream), std::move(cuts)) {}
  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char> out) override {
    auto n = co_await transport_.read_some(out);
    if (!n) co_return EngineError::io("fuzz", n.error());
    co_return *n;
  }

 private:
  testing::ScriptTransport transport_;
};

struct Outcome {
  std::vector<OutputFrame> frames;
  std::optional<std::string> error;
};

constexpr std::size_t kSmallBound = 16;

Outcome decode(std::string stream, std::vector<std::size_t> cuts, bool tty,
               std::size_t bound = kDefaultMaxFrameSize, std::size_t* held = nullptr) {
  asio::io_context io;
  FrameReader reader(std::make_unique<Source>(std::move(stream), std::move(cuts)), tty, bound);
  return testing::run(io, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    while (true) {
      auto next = co_await reader.next();
      if (held) *held = std::max(*held, reader.buffer_capacity());
      if (!next) {
        out.error = next.error().display();
        co_return out;
      }
      if (!*next) co_return out;
      out.frames.push_back(std::move(**next));
    }
  }());
}

std::string joined(const Outcome& o) {
  std::string out;
  for (const auto& f : o.frames) out += f.payload;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces =
      fuzz::split_pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool tty = size > 0 && (data[0] & 0x10) != 0;
  const std::string stream(pieces.stream);
  const Outcome whole = decode(stream, {}, tty);
  const Outcome cut = decode(stream, pieces.cuts, tty);
  fuzz::check(whole.error == cut.error, "the error differs");
  if (tty) {
    fuzz::check(joined(whole) == stream && joined(cut) == stream,
                "a terminal's bytes did not come through unchanged");
  } else {
    fuzz::check(whole.frames == cut.frames, "the frames differ");
    std::size_t held = 0;
    const Outcome bounded = decode(stream, pieces.cuts, tty, kSmallBound, &held);
    fuzz::check(held <= kSmallBound + 8, "the decoder held more than the bound and a header");
    std::size_t taken = 0;
    while (taken < whole.frames.size() && whole.frames[taken].payload.size() <= kSmallBound) {
      ++taken;
    }
    fuzz::check(bounded.frames ==
                    std::vector<OutputFrame>(whole.frames.begin(), whole.frames.begin() + taken),
                "the bound let through other frames than those within it");
    const bool bound_error =
        bounded.error &&
        bounded.error->find("more than the 16 an output frame may have") != std::string::npos;
    fuzz::check(bound_error || (taken == whole.frames.size() && bounded.error == whole.error),
                "the bound's error is missing, or the stream's differs");
  }
  return 0;
}

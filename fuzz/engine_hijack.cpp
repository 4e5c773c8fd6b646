// The hijacked connection of an attach or exec start on any stream: the 101 head read by
// the response reader, then what follows it read through the raw reader, as bytes or as
// output frames (8-byte framed, or a terminal's), from a transport that delivers the
// stream in the pieces the input names (common/pieces.h) and that fails its n-th read.
//
// Byte 0: its low five bits give the read that fails (0: none), bit 5 a terminal's
// stream, bit 6 whether the input brings its own head (else a 101 head is put in front),
// bit 7 whether the output is read as frames; the rest is the pieces form.
//
// Read without a failure, the pieces give the same head, bytes, frames and error as the
// stream read whole, and behind the harness's head the bytes are exactly those that
// follow it. With a failure, the reading stops at one error, the injected one or the one
// the whole stream gives, and what came before it is the start of what the whole stream
// gives.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/pieces.h"
#include "engine/stream.h"
#include "http.h"
#include "test_support/engine_script.h"

namespace {

namespace asio = boost::asio;
using namespace engine;

constexpr std::string_view kHead =
    "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
    "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

struct Outcome {
  std::optional<std::uint16_t> status;
  std::string bytes;
  std::vector<OutputFrame> frames;
  std::optional<EngineError> error;
};

Outcome read(const std::string& stream, const std::vector<std::size_t>& cuts, int fail_at,
             bool frames, bool tty) {
  asio::io_context io;
  testing::FailCount fail{fail_at};
  auto transport = std::make_unique<testing::ScriptTransport>(stream, cuts, &fail);
  return testing::run(io, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    ResponseReader reader("POST /v1.41/containers/job/attach");
    auto head = co_await reader.read_head(*transport);
    if (!head) {
      out.error = head.error();
      co_return out;
    }
    out.status = head->status;
    if (head->status != 101) co_return out;
    auto raw = raw_reader(std::move(transport), reader.take_buffered(), reader.subject());
    if (frames) {
      FrameReader decoder(std::move(raw), tty);
      while (true) {
        auto next = co_await decoder.next();
        if (!next) {
          out.error = next.error();
          co_return out;
        }
        if (!*next) co_return out;
        out.frames.push_back(std::move(**next));
      }
    }
    std::array<char, 13> buffer;
    while (true) {
      auto n = co_await raw->read_some(buffer);
      if (!n) {
        out.error = n.error();
        co_return out;
      }
      if (*n == 0) co_return out;
      out.bytes.append(buffer.data(), *n);
    }
  }());
}

bool is_injected(const std::optional<EngineError>& error) {
  return error && error->kind() == EngineError::Kind::Io &&
         error->io_code() == testing::injected_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int fail_at = data[0] & 0x1F;
  const bool tty = (data[0] & 0x20) != 0;
  const bool own_head = (data[0] & 0x40) != 0;
  const bool frames = (data[0] & 0x80) != 0;
  const auto pieces =
      fuzz::split_pieces(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string payload(pieces.stream);
  const std::string stream = own_head ? payload : std::string(kHead) + payload;
  std::vector<std::size_t> cuts = pieces.cuts;
  if (!own_head) {
    for (auto& cut : cuts) cut += kHead.size();
  }

  const Outcome whole = read(stream, {}, 0, frames, tty);
  if (!own_head) {
    fuzz::check(whole.status == 101, "the 101 head was not read");
    if (!frames) {
      fuzz::check(!whole.error && whole.bytes == payload, "the bytes behind the head differ");
    }
  }
  const Outcome cut = read(stream, cuts, fail_at, frames, tty);
  if (!is_injected(cut.error)) {
    fuzz::check(cut.status == whole.status, "the status differs");
    // A head refused in pieces may be refused for another line (see engine_http.cpp).
    if (cut.status) {
      fuzz::check(cut.error == whole.error, "the error differs");
    } else {
      fuzz::check(cut.error && whole.error && cut.error->kind() == whole.error->kind(),
                  "the head's error differs");
    }
    if (tty) {
      std::string a, b;
      for (const auto& f : whole.frames) a += f.payload;
      for (const auto& f : cut.frames) b += f.payload;
      fuzz::check(a == b, "a terminal's bytes differ");
    } else {
      fuzz::check(cut.frames == whole.frames, "the frames differ");
    }
    fuzz::check(cut.bytes == whole.bytes, "the bytes differ");
    return 0;
  }
  fuzz::check(fail_at != 0, "an injected error without an injection");
  fuzz::check(!cut.status || cut.status == whole.status, "the status differs before the failure");
  fuzz::check(whole.bytes.starts_with(cut.bytes), "bytes before the failure are not the stream's");
  if (tty) {
    std::string a, b;
    for (const auto& f : whole.frames) a += f.payload;
    for (const auto& f : cut.frames) b += f.payload;
    fuzz::check(a.starts_with(b), "a terminal's bytes before the failure are not the stream's");
  } else {
    fuzz::check(cut.frames.size() <= whole.frames.size() &&
                    std::equal(cut.frames.begin(), cut.frames.end(), whole.frames.begin()),
                "frames before the failure are not the stream's");
  }
  return 0;
}

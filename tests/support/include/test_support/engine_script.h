// Helpers of the engine client's tests and fuzz targets: a scripted in-memory transport
// that fails its n-th operation, a byte reader over it, and frames as the engine writes
// them. Header-only; its users link the engine client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/stream.h"
#include "test_support/run.h"
#include "transport.h"

namespace engine::testing {

namespace asio = boost::asio;

using test_support::run;

// Counts operations and fails the one with the given number (1-based), as a transport
// breaking at that point would; 0 never fails.
struct FailCount {
  int fail_at = 0;
  int count = 0;
  bool next() { return ++count == fail_at; }
};

inline std::error_code injected_error() {
  return std::make_error_code(std::errc::connection_reset);
}

// Delivers `input` in pieces of at most `piece` bytes, or cut where `cuts` says (offsets
// in ascending order, each read ending at the next one), then the end of the stream;
// keeps everything written.
class ScriptTransport final : public Transport {
 public:
  ScriptTransport(std::string input, std::size_t piece, FailCount* fail = nullptr)
      : input_(std::move(input)), piece_(piece), fail_(fail) {}
  ScriptTransport(std::string input, std::vector<std::size_t> cuts, FailCount* fail = nullptr)
      : input_(std::move(input)), piece_(input_.size()), cuts_(std::move(cuts)), fail_(fail) {}

  asio::awaitable<base::Result<std::size_t, std::error_code>> read_some(
      std::span<char> out) override {
    if (fail_ && fail_->next()) co_return injected_error();
    std::size_t n = std::min({out.size(), piece_, input_.size() - offset_});
    while (next_cut_ < cuts_.size() && cuts_[next_cut_] <= offset_) ++next_cut_;
    if (next_cut_ < cuts_.size()) n = std::min(n, cuts_[next_cut_] - offset_);
    std::memcpy(out.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  asio::awaitable<base::Result<std::size_t, std::error_code>> write_some(
      std::span<const char> data) override {
    if (fail_ && fail_->next()) co_return injected_error();
    std::size_t n = std::min(data.size(), piece_);
    written.append(data.data(), n);
    co_return n;
  }
  std::error_code shutdown_send() override {
    shut_down = true;
    return {};
  }
  base::Result<std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>>, std::error_code>
  split() override {
    return std::make_error_code(std::errc::operation_not_supported);
  }

  std::string written;
  bool shut_down = false;

 private:
  std::string input_;
  std::size_t offset_ = 0;
  std::size_t piece_;
  std::vector<std::size_t> cuts_;
  std::size_t next_cut_ = 0;
  FailCount* fail_;
};

// A ByteReader over a script, for the stream decoders.
class ScriptReader final : public ByteReader {
 public:
  ScriptReader(std::string input, std::size_t piece, FailCount* fail = nullptr)
      : transport_(std::move(input), piece, fail) {}
  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char> out) override {
    auto n = co_await transport_.read_some(out);
    if (!n) co_return EngineError::io("script", n.error());
    co_return *n;
  }

 private:
  ScriptTransport transport_;
};

// An 8-byte-framed frame as the engine writes it.
inline std::string frame(unsigned char kind, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(kind);
  auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  out.append(payload);
  return out;
}

}  // namespace engine::testing

// A reply body made piece by piece while it is sent, so that a test of a huge reply never
// holds it in memory, with a count of the bytes that actually left the peer: a client that
// stops reading early is seen to have stopped.
//
//   auto body = GeneratedBody::padded(R"({"version":"V023","pad":")", 'x', R"("})", 50 << 20);
//   server.on("GET", "/nodes/*/commands/queue").reply(Reply::generated(200, body));
//   ... the client gives up ...
//   EXPECT_LT(body.sent_bytes(), body.size);
//
// Thread-safety: copies share the count; the peer's thread adds to it while the test reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace test_support {

struct GeneratedBody {
  std::uint64_t size = 0;
  // The `n` bytes that start at `offset` (offset + n <= size).
  std::function<std::string(std::uint64_t offset, std::size_t n)> make;
  // Sent chunked, with no length announced; otherwise with its Content-Length.
  bool chunked = false;
  std::shared_ptr<std::atomic<std::uint64_t>> sent =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  std::uint64_t sent_bytes() const { return sent->load(); }

  // `head`, then `fill` repeated, then `tail`: `size` bytes in all (at least head and tail).
  static GeneratedBody padded(std::string head, char fill, std::string tail, std::uint64_t size,
                              bool chunked = false);

  // Calls `write` with the body's pieces in order, each at most `piece` bytes, until the
  // body ends or `write` returns false; counts what was written. False when cut short.
  bool send(std::size_t piece, const std::function<bool(const std::string&)>& write) const;
};

}  // namespace test_support

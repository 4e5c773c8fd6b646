// The byte transport under the engine's HTTP exchanges: a connected Unix socket in the
// product, an in-memory script in tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/result.h"
#include "engine/stream.h"

namespace engine {

class Transport {
 public:
  virtual ~Transport() = default;
  // Some bytes, or 0 at the end of the stream. Operations can be cancelled through the
  // awaiting coroutine's cancellation slot.
  virtual boost::asio::awaitable<base::Result<std::size_t, std::error_code>> read_some(
      std::span<char> out) = 0;
  virtual boost::asio::awaitable<base::Result<std::size_t, std::error_code>> write_some(
      std::span<const char> data) = 0;
  virtual std::error_code shutdown_send() = 0;
  // Two independent halves of the connection, for a hijacked stream: the first only
  // reads, the second only writes; each may be used while the other is busy.
  virtual base::Result<std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>>,
                       std::error_code>
  split() = 0;
  // The look at whether the peer closed the connection, for a hijacked stream (before
  // split); null when this transport cannot tell.
  virtual std::shared_ptr<const HangUpProbe> hang_up_probe() { return nullptr; }
};

// Connects to the Unix socket at `path`.
boost::asio::awaitable<base::Result<std::unique_ptr<Transport>, std::error_code>> connect_unix(
    boost::asio::any_io_executor executor, std::string path);

}  // namespace engine

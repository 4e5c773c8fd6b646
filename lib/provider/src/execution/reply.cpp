#include "execution/reply.h"

#include "base/race.h"

namespace provider::execution {

namespace asio = boost::asio;

asio::awaitable<std::optional<StdinPiece>> next_unless_ended(vornlib::TaskStream& stdin_stream,
                                                             base::JoinHandle<void>& ended) {
  std::optional<StdinPiece> piece;
  auto read = [&]() -> asio::awaitable<void> { piece = co_await stdin_stream.next(); };
  auto reading = read();
  // The watch loses to every piece that arrives first: it ends quietly, and leaves the
  // task's outcome to whoever joins it.
  auto racing = base::race(std::move(reading), ended.finished());
  auto winner = co_await std::move(racing);
  if (winner == 1) piece.reset();
  co_return piece;
}

}  // namespace provider::execution

#include "base/timeout.h"

#include "base/race.h"

namespace base::detail {

namespace asio = boost::asio;

asio::awaitable<bool> race_deadline(Clock& clock, Clock::Duration limit,
                                    asio::awaitable<WaitEnd> wait) {
  // An operation may answer its cancellation with a value rather than an exception; when
  // the time ran out first it still did not end in time.
  auto racing = race(std::move(wait), clock.sleep_for_quietly(limit));
  std::size_t first = co_await std::move(racing);
  co_return first == 0;
}

}  // namespace base::detail

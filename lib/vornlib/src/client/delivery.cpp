#include "vornlib/delivery.h"

#include <algorithm>

#include "base/stop.h"

namespace vornlib {

namespace asio = boost::asio;

bool worth_retrying(const VornLibError& error, Resend resend) {
  if (const auto* http = error.get_if<HttpError>()) {
    // Only a failure before the reply's head says nothing of what the server did; a reply
    // cut off in its body, a bad URL or a redirect would go the same way again.
    if (http->kind != HttpError::Kind::Request) return false;
    return !http->sent || resend == Resend::Always;
  }
  const auto* server = error.server_error();
  return server != nullptr && server->status_code >= 500 && server->status_code <= 599;
}

asio::awaitable<base::Result<void, VornLibError>> deliver(Attempt attempt, Resend resend,
                                                          DeliverySettings settings) {
  base::Clock& clock = settings.clock ? *settings.clock : base::real_clock();
  const auto give_up_at = clock.now() + settings.give_up_after;
  auto delay = settings.first_delay;
  bool last_try = false;
  for (;;) {
    auto tried = co_await attempt();
    if (tried || last_try || !worth_retrying(tried.error(), resend)) co_return tried;
    if (clock.now() >= give_up_at) co_return tried;
    auto wait = std::min(delay, give_up_at - clock.now());
    if (settings.on_retry) settings.on_retry(tried.error(), wait);
    // A stop during the wait leaves time for one try, not for the rest of the wait.
    auto waiting = base::until_stop(settings.stop, base::StopAt::Request, clock.sleep_for(wait));
    last_try = !co_await std::move(waiting);
    delay = std::min(delay * 2, settings.max_delay);
  }
}

}  // namespace vornlib

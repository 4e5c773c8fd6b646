// Delivery of a request that must arrive: which failures are tried again, the waits
// between tries on virtual time, the time limit, a stop, and the transport's knowledge
// of whether a failed request went out whole (against the fake server's faults).
#include "vornlib/delivery.h"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/run_time.h"
#include "base/stop.h"
#include "base/task.h"
#include "test_support/fake_server.h"
#include "vornlib/client.h"

namespace vornlib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeServer;
using test_support::Reply;
using Done = base::Result<void, VornLibError>;

VornLibError server_error(int status) {
  return VornLibError(ServerError{"failed", static_cast<std::uint16_t>(status), "http://h/x"});
}

VornLibError transport_error(bool sent, HttpError::Kind kind = HttpError::Kind::Request) {
  HttpError e{kind, "http://h/x", "Connection reset by peer"};
  e.sent = sent;
  return VornLibError(e);
}

TEST(Delivery, WhatIsTriedAgain) {
  struct Case {
    const char* name;
    VornLibError error;
    bool always;
    bool only_if_unsent;
  };
  const std::vector<Case> cases = {
      {"500", server_error(500), true, true},
      {"503", server_error(503), true, true},
      {"599", server_error(599), true, true},
      {"400", server_error(400), false, false},
      {"401", server_error(401), false, false},
      {"404", server_error(404), false, false},
      {"never went out whole", transport_error(false), true, true},
      {"went out, no answer", transport_error(true), true, false},
      {"cut off in the reply's body", transport_error(false, HttpError::Kind::Body), false, false},
      {"redirect", transport_error(false, HttpError::Kind::Redirect), false, false},
      {"bad URL", transport_error(false, HttpError::Kind::Builder), false, false},
      {"logic error", VornLibError::logic_error("x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worth_retrying(c.error, Resend::Always), c.always) << c.name;
    EXPECT_EQ(worth_retrying(c.error, Resend::OnlyIfUnsent), c.only_if_unsent) << c.name;
  }
}

class DeliveryTest : public ::testing::Test {
 protected:
  void TearDown() override { run_time.shutdown(); }

  // An attempt that fails with `errors` in turn, then succeeds; each try's instant noted.
  Attempt scripted(std::vector<VornLibError> errors) {
    auto state = std::make_shared<std::vector<VornLibError>>(std::move(errors));
    return [this, state]() -> asio::awaitable<Done> {
      tries.push_back(clock.now() - start);
      if (tries.size() <= state->size()) co_return (*state)[tries.size() - 1];
      co_return Done{};
    };
  }

  base::JoinHandle<Done> spawn(Attempt attempt, Resend resend, DeliverySettings settings) {
    settings.clock = &clock;
    return base::spawn(run_time.executor(), deliver(std::move(attempt), resend, settings));
  }

  // Moves time on by `step` each time `sleepers` coroutines sleep, until the delivery has
  // finished.
  Done drive(base::JoinHandle<Done>& handle, base::Clock::Duration step = 1s,
             std::size_t sleepers = 1) {
    while (!handle.is_finished()) {
      if (clock.wait_for_sleepers(sleepers, 200ms)) clock.advance(step);
    }
    auto joined = handle.join_blocking();
    EXPECT_TRUE(joined);
    return *joined;
  }

  // One thread: a stop cuts off only what runs where one thread at a time runs.
  base::RunTime run_time{1};
  base::VirtualClock clock;
  base::Clock::SteadyTime start = clock.now();
  std::vector<base::Clock::Duration> tries;
};

TEST_F(DeliveryTest, WaitsDoubleFromOneSecondUpToThirty) {
  std::vector<VornLibError> failures(8, server_error(500));
  auto handle = spawn(scripted(failures), Resend::Always, {});
  Done done = drive(handle);
  ASSERT_TRUE(done);
  const std::vector<base::Clock::Duration> expected = {0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s, 121s};
  EXPECT_EQ(tries, expected);
}

TEST_F(DeliveryTest, AClientErrorEndsTheDeliveryAtOnce) {
  auto handle = spawn(scripted({server_error(503), server_error(404)}), Resend::Always, {});
  Done done = drive(handle);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), server_error(404));
  EXPECT_EQ(tries.size(), 2u);
}

TEST_F(DeliveryTest, NoTryBeginsAfterTheTimeLimit) {
  DeliverySettings settings;
  settings.give_up_after = 60s;
  std::vector<VornLibError> failures(100, server_error(502));
  auto handle = spawn(scripted(failures), Resend::Always, settings);
  Done done = drive(handle);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), server_error(502));
  const std::vector<base::Clock::Duration> expected = {0s, 1s, 3s, 7s, 15s, 31s, 60s};
  EXPECT_EQ(tries, expected);
}

TEST_F(DeliveryTest, AStopDuringAWaitGivesOneLastTryAtOnce) {
  base::StopSignal stop(clock, 1h);
  DeliverySettings settings;
  settings.stop = &stop;
  std::vector<VornLibError> failures(100, server_error(500));
  std::vector<base::Clock::Duration> waits;
  settings.on_retry = [&](const VornLibError&, base::Clock::Duration wait) {
    waits.push_back(wait);
  };
  auto handle = spawn(scripted(failures), Resend::Always, settings);
  // Through the first two waits (1 s, 2 s) on 10 ms steps, then a stop 0.5 s into the
  // third wait (4 s).
  while (clock.now() - start < 3500ms) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(10ms);
  }
  stop.request();
  // Time stands still until the stop has cut the wait short; should it never, the
  // delivery is driven on after a minute, and the instant of its next try tells.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (clock.sleepers() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  Done done = drive(handle, 10ms);
  ASSERT_FALSE(done);
  ASSERT_EQ(tries.size(), 4u) << ::testing::PrintToString(tries);
  EXPECT_GE(tries[3], 3500ms);
  EXPECT_LT(tries[3], 3600ms);
  EXPECT_EQ(waits.size(), 3u);
}

// Brings a server that is down back, from a thread of its own, once a delivery has told of
// its first try again: the notice comes on the run time's thread, which must not wait for
// the server.
class Restart {
 public:
  explicit Restart(FakeServer& server)
      : thread_([this, &server, retried = retried_.get_future()]() mutable {
          if (retried.get()) {
            server.come_back();
            back_ = true;
          }
        }) {}
  ~Restart() { done(); }
  std::function<void(const VornLibError&, base::Clock::Duration)> on_retry() {
    return [this](const VornLibError&, base::Clock::Duration) { tell(true); };
  }
  // Once the delivery has ended: whether the server was brought back.
  bool done() {
    tell(false);
    if (thread_.joinable()) thread_.join();
    return back_;
  }

 private:
  void tell(bool retried) {
    if (!told_.exchange(true)) retried_.set_value(retried);
  }
  std::promise<bool> retried_;
  std::atomic<bool> told_{false};
  std::atomic<bool> back_{false};
  std::thread thread_;
};

// The transport's view of a failed request, as delivery reads it: a request that went
// out whole and got no answer is resent only when that is harmless.
class DeliveryOverTheWire : public ::testing::Test {
 protected:
  // The client's pool lives on the run time's context, so it goes before the context.
  void TearDown() override {
    client.reset();
    run_time.shutdown();
  }

  Done put(Resend resend, const std::string& body,
           std::function<void(const VornLibError&, base::Clock::Duration)> on_retry = nullptr) {
    DeliverySettings settings;
    settings.first_delay = 1ms;
    settings.max_delay = 1ms;
    settings.on_retry = std::move(on_retry);
    auto attempt = [client = *client, url = server.base_url() + "/buckets/7/%23stdout", body,
                    resend]() -> asio::awaitable<Done> {
      http::Request request(client, http::Method::Put, url);
      request.body(body);
      // What must not arrive twice must not be sent twice by the client either.
      if (resend == Resend::OnlyIfUnsent) request.at_most_once();
      auto reply = co_await request.send();
      if (!reply) co_return VornLibError(reply.error());
      if (reply->status() >= 300) co_return server_error(reply->status());
      co_return Done{};
    };
    return run_time.block_on(deliver(attempt, resend, settings));
  }

  base::RunTime run_time{2};
  FakeServer server;
  std::optional<http::Client> client{std::in_place, run_time.executor(), [] {
                                       http::Settings fast;
                                       fast.connect_timeout = 5s;
                                       fast.idle_timeout = 5s;
                                       return fast;
                                     }()};
};

TEST_F(DeliveryOverTheWire, APieceThatMayHaveArrivedIsNotSentAgain) {
  // Once on a new connection, once on a pooled one (which HTTP clients like to retry
  // on their own when it dies without an answer).
  for (const char* piece : {"one", "two"}) {
    server.faults("PUT", "/buckets/*/*").close_after_body();
    Done done = put(Resend::OnlyIfUnsent, piece);
    ASSERT_FALSE(done);
    ASSERT_NE(done.error().get_if<HttpError>(), nullptr);
    EXPECT_TRUE(done.error().get_if<HttpError>()->sent);
    ASSERT_TRUE(put(Resend::OnlyIfUnsent, "|"));
  }
  EXPECT_EQ(server.content(7, "#stdout"), "one|two|");
  EXPECT_EQ(server.requests("PUT", "/buckets/*/*").size(), 4u);
}

// The server takes the piece and goes down before it answers: the HTTP client's own try
// again then fails to connect, and that failure must not hide that the piece went out.
TEST_F(DeliveryOverTheWire, APieceThatArrivedJustBeforeAnOutageIsNotSentAgain) {
  ASSERT_TRUE(put(Resend::OnlyIfUnsent, "|"));
  server.faults("PUT", "/buckets/*/*").go_down_after_body();
  // Down until the delivery has decided: the HTTP client's own try again meets the
  // outage, and a delivery that wrongly tries again finds the server back and succeeds.
  Restart restart(server);
  Done done = put(Resend::OnlyIfUnsent, "piece", restart.on_retry());
  restart.done();
  ASSERT_FALSE(done);
  ASSERT_NE(done.error().get_if<HttpError>(), nullptr);
  EXPECT_TRUE(done.error().get_if<HttpError>()->sent);
  EXPECT_EQ(server.content(7, "#stdout"), "|piece");
}

TEST_F(DeliveryOverTheWire, AFixedBodyThatMayHaveArrivedIsSentAgain) {
  server.faults("PUT", "/buckets/*/*").close_after_body();
  ASSERT_TRUE(put(Resend::Always, "piece"));
  EXPECT_EQ(server.requests("PUT", "/buckets/*/*").size(), 2u);
}

TEST_F(DeliveryOverTheWire, ARequestThatNeverWentOutWholeIsSentAgain) {
  // A body larger than the socket buffers, reset after its first kilobyte.
  std::string body(8 << 20, 'x');
  server.faults("PUT", "/buckets/*/*").reset_in_body(1024).status(503);
  ASSERT_TRUE(put(Resend::OnlyIfUnsent, body));
  EXPECT_EQ(server.content(7, "#stdout"), body);
  EXPECT_EQ(server.requests("PUT", "/buckets/*/*").size(), 3u);
}

TEST_F(DeliveryOverTheWire, AServerThatIsDownIsTriedUntilItComesBack) {
  server.go_down();
  // Back once a try has failed on the outage.
  Restart restart(server);
  Done done = put(Resend::OnlyIfUnsent, "piece", restart.on_retry());
  const bool back = restart.done();
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(back);
  EXPECT_EQ(server.content(7, "#stdout"), "piece");
}

}  // namespace
}  // namespace vornlib

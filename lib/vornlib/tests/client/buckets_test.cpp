#include "vornlib/buckets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>
#include <vector>

#include "base/run_time.h"
#include "test_client.h"
#include "test_support/fake_server.h"

namespace vornlib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeServer;
using test_support::Reply;

class BucketsTest : public test_client::ClientFixture {
 protected:
  ApiSession session(const FakeServer& server, http::Settings settings = fast_settings()) {
    return ApiSession{ApiClient(io.get_executor(), server.base_url(), settings), "tok"};
  }

  base::Result<TaskStream, VornLibError> open(const ApiSession& s, std::uint64_t bucket,
                                              std::string key) {
    return run(get_task_stream_data(s, bucket, std::move(key)));
  }
};

TEST_F(BucketsTest, KeysAreOneEscapedSegment) {
  struct Case {
    std::string key;
    std::string path;
  };
  const Case cases[] = {
      {"#stdout", "/buckets/7/%23stdout"},
      {"dir/file name.txt", "/buckets/7/dir%2Ffile%20name.txt"},
      {"Az09-._~", "/buckets/7/Az09-._~"},
      {"", "/buckets/7/"},
      {"caf\xc3\xa9?%", "/buckets/7/caf%C3%A9%3F%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_path(7, c.key), c.path) << c.key;
  EXPECT_EQ(bucket_path(18446744073709551615u, "k"), "/buckets/18446744073709551615/k");
}

// "." and ".." stay dot segments however they are escaped: a server or proxy that resolves
// them would take a copy-out to "." as a piece of the empty key and its end mark as the
// key "eof". They are refused before anything is sent, by every operation.
TEST_F(BucketsTest, DotKeysAreRefusedBeforeAnythingIsSent) {
  FakeServer server;
  ApiSession s = session(server);
  for (std::string key : {".", ".."}) {
    SCOPED_TRACE(key);
    const std::string text = "InvalidArgument: the bucket key \"" + key +
                             "\" is a dot segment, which would address another route than its own";
    std::vector<VornLibError> errors;
    if (auto r = run(put_job_file_data(s, 7, key, "data")); !r) errors.push_back(r.error());
    if (auto r = run(put_job_file_eof(s, 7, key)); !r) errors.push_back(r.error());
    if (auto r = open(s, 7, key); !r) errors.push_back(r.error());
    if (auto r = run(list_files(s, 7, key)); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind(), VornLibError::Kind::InvalidArgument);
      EXPECT_EQ(e.display(), text);
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(server.keys(7).empty());
}

// Every other key, dotted ones included, reaches exactly its own route.
TEST_F(BucketsTest, DottedKeysReachTheirOwnRoute) {
  FakeServer server;
  ApiSession s = session(server);
  struct Case {
    std::string key;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"..x", "..x"},   {".hidden", ".hidden"}, {"...", "..."},   {"a/../b", "a%2F..%2Fb"},
      {"./a", ".%2Fa"}, {"../eof", "..%2Feof"}, {"%2E", "%252E"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    server.clear_requests();
    ASSERT_TRUE(run(put_job_file_data(s, 9, c.key, "<" + c.key + ">")));
    ASSERT_TRUE(run(put_job_file_eof(s, 9, c.key)));
    auto stream = open(s, 9, c.key);
    ASSERT_TRUE(stream) << stream.error().display();
    std::string content;
    while (auto piece = run(stream->next()).value()) content += *piece;
    EXPECT_EQ(content, "<" + c.key + ">");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/v0/buckets/9/" + c.segment);
    EXPECT_EQ(requests[1].target, "/api/v0/buckets/9/" + c.segment + "/eof");
    EXPECT_EQ(requests[2].target, "/api/v0/buckets/9/" + c.segment);
  }
  std::vector<std::string> keys;
  for (const Case& c : cases) keys.push_back(c.key);
  EXPECT_EQ(server.keys(9), keys);
  for (const Case& c : cases) EXPECT_TRUE(server.has_eof(9, c.key)) << c.key;
}

TEST_F(BucketsTest, PiecesAndEndMarksArriveInOrderAsSent) {
  FakeServer server;
  ApiSession s = session(server);
  ASSERT_TRUE(run(put_job_file_data(s, 7, "#stdout", "one ")));
  ASSERT_TRUE(run(put_job_file_data(s, 7, "#stdout", "")));
  std::string binary("\0\xff\r\n", 4);
  ASSERT_TRUE(run(put_job_file_data(s, 7, "#stdout", binary)));
  ASSERT_TRUE(run(put_job_file_eof(s, 7, "#stdout")));
  ASSERT_TRUE(run(put_job_file_data(s, 7, "", "e")));
  ASSERT_TRUE(run(put_job_file_eof(s, 7, "")));

  EXPECT_EQ(server.pieces(7, "#stdout"), (std::vector<std::string>{"one ", "", binary}));
  EXPECT_TRUE(server.has_eof(7, "#stdout"));
  EXPECT_EQ(server.content(7, ""), "e");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
  EXPECT_EQ(requests[2].body, binary);
  EXPECT_EQ(requests[2].header_count("Content-Type"), 0u);
  EXPECT_EQ(requests[3].target, "/api/v0/buckets/7/%23stdout/eof");
  EXPECT_EQ(requests[3].header("Content-Length"), "0");
  EXPECT_EQ(requests[4].target, "/api/v0/buckets/7/");
  EXPECT_EQ(requests[5].target, "/api/v0/buckets/7//eof");
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer tok");
}

// Delivered pieces and end marks under the server's faults, each on a pooled connection:
// a 5xx is tried again, a refusal is not, and one that may have taken effect arrives at
// most once, neither resent by the delivery nor by the HTTP client underneath it.
TEST_F(BucketsTest, DeliveryTriesAgainOnlyWhatCannotHaveTakenEffect) {
  struct Case {
    const char* name;
    std::function<void(test_support::Faults)> fault;
    bool delivered;
    bool took_effect;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"two 503", [](test_support::Faults f) { f.status(503, 2); }, true, true, 3},
      {"404", [](test_support::Faults f) { f.status(404); }, false, false, 1},
      {"closed after the body", [](test_support::Faults f) { f.close_after_body(); }, false, true,
       1},
  };
  DeliverySettings quick;
  quick.first_delay = quick.max_delay = 1ms;
  for (const auto& c : cases) {
    for (bool end_mark : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (end_mark ? ", end mark" : ", piece"));
      FakeServer server;
      ApiSession s = session(server);
      ASSERT_TRUE(run(put_job_file_data(s, 7, "warm", "up")));
      std::string path = end_mark ? "/buckets/7/k/eof" : "/buckets/7/k";
      c.fault(server.faults("PUT", path));
      auto done = end_mark ? run(deliver_job_file_eof(s, 7, "k", quick))
                           : run(deliver_job_file_data(s, 7, "k", "piece", quick));
      EXPECT_EQ(static_cast<bool>(done), c.delivered) << (done ? "" : done.error().display());
      EXPECT_EQ(server.requests("PUT", path).size(), c.requests);
      if (end_mark) {
        EXPECT_EQ(server.has_eof(7, "k"), c.took_effect);
      } else {
        EXPECT_EQ(server.content(7, "k"), c.took_effect ? "piece" : "");
      }
      if (!c.delivered && c.took_effect) {
        VornLibError error = done.error();
        const auto* http = error.get_if<HttpError>();
        ASSERT_NE(http, nullptr);
        EXPECT_TRUE(http->sent);
      }
    }
  }
}

// The body that must go out once still follows a redirect that answered it.
TEST_F(BucketsTest, APieceFollowsARedirectWhole) {
  FakeServer server;
  server.on("PUT", "/buckets/7/moved").reply(Reply::redirect(307, "/api/v0/buckets/7/here"));
  ApiSession s = session(server);
  std::string piece(200000, 'p');
  auto put = run(put_job_file_data(s, 7, "moved", piece));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(server.content(7, "here"), piece);
}

TEST_F(BucketsTest, AStreamHandsOnEachPieceAsItArrives) {
  FakeServer server;
  ApiSession s = session(server, short_timeouts());
  server.open_key(3, "#stdin");
  auto stream = open(s, 3, "#stdin");
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(server.requests().back().target, "/api/v0/buckets/3/%23stdin");
  // Lock-step: the server has the next piece only after the client got the last one, so
  // every piece is a chunk of its own, long after the idle time-out of other requests.
  for (int i = 0; i < 20; ++i) {
    std::string piece = "piece " + std::to_string(i);
    server.put_piece(3, "#stdin", piece);
    auto chunk = run(stream->next());
    ASSERT_TRUE(chunk) << chunk.error().display();
    ASSERT_TRUE(*chunk);
    EXPECT_EQ(**chunk, piece);
  }
  // A request of the same client that is no stream, and that nothing answers, meets the
  // idle time-out: once it has, the stream has been idle longer than that too.
  server.on("GET", "/silent").reply(test_support::Reply::never());
  auto silent = run(s.client.get("/silent").send());
  ASSERT_FALSE(silent);
  ASSERT_THAT(silent.error().display(), ::testing::EndsWith("operation timed out"));
  server.put_piece(3, "#stdin", "late");
  auto late = run(stream->next());
  ASSERT_TRUE(late && *late) << "a stream has no idle time-out";
  EXPECT_EQ(**late, "late");
  server.put_eof(3, "#stdin");
  auto end = run(stream->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(BucketsTest, AStreamBrokenPartWayEndsWithAnError) {
  FakeServer server;
  ApiSession s = session(server);
  server.put_file(3, "data", std::string(100000, 'd'));
  server.break_stream_after(3, "data", 70000);
  auto stream = open(s, 3, "data");
  ASSERT_TRUE(stream);
  std::size_t received = 0;
  for (;;) {
    auto chunk = run(stream->next());
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind, HttpError::Kind::Body);
      EXPECT_TRUE(chunk.error().display().starts_with("request or response body error: "))
          << chunk.error().display();
      break;
    }
    ASSERT_TRUE(*chunk) << "the stream must not end as if complete";
    received += (*chunk)->size();
  }
  EXPECT_EQ(received, 70000u);
}

TEST_F(BucketsTest, AMissingKeyGivesServerErrorAndNoStream) {
  FakeServer server;
  ApiSession s = session(server);
  auto stream = open(s, 3, "nothing");
  ASSERT_FALSE(stream);
  VornLibError error = stream.error();
  const ServerError* e = error.server_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status_code, 404);
  EXPECT_EQ(e->message, "Failed to get task stream data: no such key");
}

TEST_F(BucketsTest, ASlowReaderHoldsTheTransferBack) {
  FakeServer server;
  ApiSession s = session(server);
  const std::size_t total = 64u << 20;
  server.put_file(4, "big", std::string(total, 'b'));
  auto stream = open(s, 4, "big");
  ASSERT_TRUE(stream);
  auto first = run(stream->next());
  ASSERT_TRUE(first && *first);
  // The reader stops; the server can get rid of no more than the socket buffers and the
  // client's bounded buffer take. Once the server's write waits for the socket and the
  // client, given its turn, has nothing to do with the bytes waiting for it, none more
  // can go. A client that took everything never lets the server wait.
  for (int round = 0; round < 1000; ++round) {
    if (!server.wait_for_stream_blocked(10s)) break;
    std::size_t handled = 0;
    while (io.poll_one() > 0) ++handled;
    if (handled == 0) break;
  }
  EXPECT_LT(server.stream_bytes_sent(), total / 4);
  std::size_t received = (*first)->size();
  for (;;) {
    auto chunk = run(stream->next());
    ASSERT_TRUE(chunk) << chunk.error().display();
    if (!*chunk) break;
    received += (*chunk)->size();
  }
  EXPECT_EQ(received, total);
}

TEST_F(BucketsTest, ACancelledStreamReadEndsAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  FakeServer server;
  ApiSession s = session(server);
  server.open_key(3, "#stdin");
  auto stream = open(s, 3, "#stdin");
  ASSERT_TRUE(stream);
  auto start = std::chrono::steady_clock::now();
  // The other side of the race ends after one trip through the executor: by then the
  // read has begun to wait for a piece that never comes.
  base::Event cancel;
  cancel.set();
  bool timer_won = run([&]() -> asio::awaitable<bool> {
    auto read = stream->next();
    auto wait = cancel.wait();
    auto r = co_await (std::move(read) || std::move(wait));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto after = run(stream->next());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "request or response body error: request cancelled");
}

// Five pieces and an end mark to a key of its own, then the key read back.
asio::awaitable<bool> write_then_read(ApiSession s, int i) {
  std::string key = "k" + std::to_string(i);
  for (int piece = 0; piece < 5; ++piece) {
    std::string data = std::to_string(piece);
    auto r = co_await put_job_file_data(s, 9, key, data);
    if (!r) co_return false;
  }
  auto eof = co_await put_job_file_eof(s, 9, key);
  if (!eof) co_return false;
  auto stream = co_await get_task_stream_data(s, 9, key);
  if (!stream) co_return false;
  std::string all;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return false;
    if (!*chunk) break;
    all += **chunk;
  }
  co_return all == "01234";
}

TEST_F(BucketsTest, ManyTransfersShareOneClientOnAMultiThreadedRunTime) {
  FakeServer server;
  asio::thread_pool pool(4);
  ApiSession s{ApiClient(pool.get_executor(), server.base_url(), fast_settings()), "tok"};
  constexpr int kWriters = 24;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kWriters; ++i) {
    done.push_back(asio::co_spawn(pool, write_then_read(s, i), asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  pool.join();
  EXPECT_EQ(server.keys(9).size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace vornlib

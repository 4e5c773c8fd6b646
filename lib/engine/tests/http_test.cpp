/*
 * Tests ResponseReader, the HTTP/1.1 reply reader, by feeding it scripted bytes through
 * ScriptTransport. The bytes come in fixed-size pieces, cut at chosen offsets, truncated, or with
 * a chosen read failing through a FailCount. read_from drives one reply through read_head and then
 * read_body with a tiny buffer, and collects the head, body and error. The tests cover the three
 * body framings, Protocol versus Io errors, the head limit on chunk size lines and trailers, bytes
 * past an upgrade head handed on to a FrameReader, and serialize_request's output and refusals.
 */
#include <gtest/gtest.h>

#include "base/debug.h"
#include "base/walled.h"
#include "common/pieces.h"
#include "common/regression.h"
#include "http.h"
#include "test_support/engine_script.h"

namespace engine {
namespace {

namespace asio = boost::asio;

using testing::FailCount;
using testing::run;
using testing::ScriptTransport;

// head is unset when the head failed; body keeps whatever arrived before an error, which tests
// compare with a prefix of the full body.
struct Read {
  std::optional<ResponseHead> head;
  std::string body;
  std::optional<EngineError> error;
};

Read read_from(ScriptTransport& transport) {
  asio::io_context io;
  // The request line given here is the subject that errors report, as the failed-read test checks.
  ResponseReader reader("GET /v1.41/x");
  return run(io, [&]() -> asio::awaitable<Read> {
    Read out;
    auto head = co_await reader.read_head(transport);
    if (!head) {
      out.error = head.error();
      co_return out;
    }
    out.head = *head;
    std::array<char, 5> buffer;  // small, so that bodies come out over many reads
    while (true) {
      // A result of 0 ends the body; any other count is the number of bytes written into buffer.
      auto n = co_await reader.read_body(transport, buffer);
      if (!n) {
        out.error = n.error();
        co_return out;
      }
      if (*n == 0) co_return out;
      out.body.append(buffer.data(), *n);
    }
  }());
}

// Every read hands out at most piece bytes. When fail is given it counts the reads, and one made
// with a number makes that read fail.
Read read_response(std::string input, std::size_t piece, FailCount* fail = nullptr) {
  ScriptTransport transport(std::move(input), piece, fail);
  return read_from(transport);
}

// The reply delivered in reads that end at the given offsets, then in one read.
Read read_cut(std::string input, std::vector<std::size_t> cuts) {
  ScriptTransport transport(std::move(input), std::move(cuts));
  return read_from(transport);
}

const std::string kBody = "[{\"Id\":\"abc\"}]\n";

struct BodyCase {
  const char* name;
  std::string wire;
};

// The chunked case splits the same 15 bytes into chunks of 4, 1 and 0xa = 10 bytes, the second
// carrying an extension to be skipped. The third case has no length and ends its body when the
// transport runs dry.
std::vector<BodyCase> body_cases() {
  return {
      {"content-length",
       "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 15\r\n\r\n" + kBody},
      {"chunked",
       "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\n[{\"I\r\n1;ext=1\r\nd\r\na\r\n\":\"abc\"}]\n\r\n0\r\n\r\n"},
      {"until-close", "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nConnection: close\r\n\r\n" + kBody},
  };
}

TEST(ResponseReader, ReadsEachBodyFramingAtAnyReadSize) {
  for (const auto& c : body_cases()) {
    // With 1-byte pieces every head line, size line and CRLF is split at each byte; the last size
    // delivers the whole reply in one read.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{13}, c.wire.size()}) {
      auto out = read_response(c.wire, piece);
      ASSERT_FALSE(out.error) << c.name << " piece " << piece << ": " << out.error->display();
      ASSERT_TRUE(out.head);
      EXPECT_EQ(out.head->status, 200u);
      // Header lookup ignores case: the reply writes Api-Version and the test asks in lower and
      // upper case.
      ASSERT_NE(out.head->header("api-version"), nullptr) << c.name;
      EXPECT_EQ(*out.head->header("API-VERSION"), "1.41");
      EXPECT_EQ(out.body, kBody) << c.name << " piece " << piece;
    }
  }
}

// Valid replies whose last bytes may arrive split: a chunked body without data ends in
// "0\r\n\r\n" with no chunk's CRLF before it.
struct ValidCase {
  const char* name;
  std::string wire;
  std::string body;
};

std::vector<ValidCase> valid_cases() {
  // The three added replies have no chunk data before the final zero chunk, a last chunk written
  // as 00 followed by a trailer field, and a 204 whose Content-Length is 0.
  std::vector<ValidCase> out = {
      {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"empty chunked, zeros and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00\r\nX-T: 1\r\n\r\n", ""},
      {"empty content-length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (auto& c : body_cases()) out.push_back({c.name, c.wire, kBody});
  return out;
}

TEST(ResponseReader, ReadsValidRepliesCutAtAnyTwoPoints) {
  for (const auto& c : valid_cases()) {
    // For every i ≤ j the reply comes in reads ending at i and j and then the rest, so each pair
    // of boundaries lands in every spot of the head, size lines and data.
    for (std::size_t i = 1; i < c.wire.size(); ++i) {
      for (std::size_t j = i; j < c.wire.size(); ++j) {
        auto out = read_cut(c.wire, {i, j});
        ASSERT_FALSE(out.error) << c.name << " cut at " << i << ", " << j << ": "
                                << out.error->display();
        EXPECT_EQ(out.body, c.body) << c.name << " cut at " << i << ", " << j;
      }
    }
  }
}

TEST(ResponseReader, AReplyCutShortAnywhereIsAProtocolError) {
  for (const auto& c : valid_cases()) {
    if (std::string_view(c.name) == "until-close") continue;  // every end is its end
    // Each strict prefix, delivered in two reads split at every point, must fail as Protocol with
    // the body so far a prefix of the full one; the empty prefix has no split points and is left
    // to the truncation test.
    for (std::size_t length = 0; length < c.wire.size(); ++length) {
      for (std::size_t i = 1; i <= length; ++i) {
        auto out = read_cut(c.wire.substr(0, length), {i});
        ASSERT_TRUE(out.error) << c.name << " cut short at " << length << ", read cut at " << i;
        EXPECT_EQ(out.error->kind(), EngineError::Kind::Protocol) << c.name << " " << length;
        EXPECT_TRUE(c.body.starts_with(out.body)) << c.name << " " << length;
      }
    }
  }
}

// The two ends that once aborted a build with assertions on; the fuzz target of the
// reader replays them.
TEST(ResponseReader, AnEmptyChunkedBodyEndingSplitOrCutOffAfterItsLastChunk) {
  const std::string wire = valid_cases().front().wire;
  const auto last = static_cast<unsigned char>(wire.size() - 2);  // up to "0\r\n"
  auto split = read_cut(wire, {last, last + 1u});
  ASSERT_FALSE(split.error) << split.error->display();
  EXPECT_EQ(split.body, "");
  fuzz::write_regression("engine_http", "empty-chunked-end-split",
                         fuzz::join_pieces(wire, {last, 1}));

  // This is the same reply stopped right after "0\r\n", without the final CRLF, in one read.
  // Having seen the last chunk does not end the body, so it is a Protocol error.
  auto cut = read_cut(wire.substr(0, last), {});
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->display(),
            "Invalid reply from the Docker Engine: the engine closed the connection in the "
            "middle of the body");
  fuzz::write_regression("engine_http", "empty-chunked-cut-after-last-chunk",
                         fuzz::join_pieces(wire.substr(0, last), {}));
}

TEST(ResponseReader, EveryFailedReadIsAnIoError) {
  for (const auto& c : body_cases()) {
    FailCount counting;  // counts the reads of a clean run
    // A clean run in 1-byte pieces counts its reads; there must be at least one per byte, so each
    // byte's read gets its turn to fail below.
    ASSERT_FALSE(read_response(c.wire, 1, &counting).error);
    ASSERT_GT(counting.count, static_cast<int>(c.wire.size()) - 1);
    for (int n = 1; n <= counting.count; ++n) {
      FailCount fail{n};
      // Failing the nth read, for every n of the clean run, must give an Io error naming the
      // request, never a Protocol error, whatever state the parser is in.
      auto out = read_response(c.wire, 1, &fail);
      ASSERT_TRUE(out.error) << c.name << " read " << n;
      EXPECT_EQ(out.error->kind(), EngineError::Kind::Io) << c.name << " read " << n;
      EXPECT_EQ(out.error->subject(), "GET /v1.41/x");
      EXPECT_TRUE(kBody.starts_with(out.body)) << c.name << " read " << n;
    }
  }
}

TEST(ResponseReader, TruncatedAndMalformedReplies) {
  struct Case {
    const char* name;
    std::string wire;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"no reply", "",
       "Invalid reply from the Docker Engine: the engine closed the connection before the reply's "
       "head was complete"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Le",
       "Invalid reply from the Docker Engine: the engine closed the connection before the reply's "
       "head was complete"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", ""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + kBody,
       "Invalid reply from the Docker Engine: the engine closed the connection in the middle of "
       "the body"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "Invalid reply from the Docker Engine: the engine closed the connection in the middle of "
       "the body"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", ""},
  };
  for (const auto& c : cases) {
    // Replies arrive in 3-byte pieces, and an empty expected text checks only the kind. The short
    // body announces 20 bytes and sends 15.
    auto out = read_response(c.wire, 3);
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->kind(), EngineError::Kind::Protocol) << c.name;
    if (!c.display.empty()) {
      EXPECT_EQ(out.error->display(), c.display) << c.name;
    }
  }
}

// A parser hook that throws (an allocation failing in it) stops the parser; the read
// fails with what it threw.
TEST(ResponseReader, AHookThatThrowsIsAProtocolError) {
  for (const auto& c : body_cases()) {
    for (const std::string point : {"head", "body"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + point);
      // Arming the named point makes the reader's hook there throw std::bad_alloc, as the expected
      // text shows; fired() confirms the hook was reached at all.
      base::fault_point::Armed armed("engine reply " + point);
      auto out = read_response(c.wire, 7);
      EXPECT_TRUE(armed.fired());
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->kind(), EngineError::Kind::Protocol);
      EXPECT_EQ(out.error->display(),
                "Invalid reply from the Docker Engine: bad reply " + point + ": std::bad_alloc");
    }
  }
}

// The parser takes a chunk's data as it comes, whatever its size line announces; what it
// must hold whole, a size line and the trailer, ends the body with an error once it runs
// past the head's limit, long before what the engine sends.
TEST(ResponseReader, AChunkSizeLineOrTrailerWithoutItsEndFailsAtTheHeadLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
  };
  // 1 MiB is sixteen times the 65536-byte limit the expected text names.
  const std::string endless(1 << 20, 'a');
  // The first case announces 0xffffffffffffffff bytes. Its data is passed through as it comes, so
  // the whole 1 MiB reaches the body before the transport ends in the middle of it.
  const Case cases[] = {
      {"a chunk of 2^64-1 bytes announced, 1 MiB sent",
       head + "ffffffffffffffff\r\n" + std::string(1 << 20, 'x'), std::string(1 << 20, 'x')},
      {"a size line whose extension never ends", head + "5\r\nhello\r\n5;ext=" + endless, "hello"},
      {"a trailer that never ends", head + "5\r\nhello\r\n0\r\nX-T: " + endless, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailCount counting;
    ScriptTransport transport(c.wire, 4096, &counting);
    auto out = read_from(transport);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), EngineError::Kind::Protocol);
    EXPECT_EQ(out.body, c.body);
    // Only the two cases whose body is "hello" stop at the limit. With 4096-byte reads the bound
    // is 2*65536/4096 + 4 = 36 reads, against 256 for the whole input.
    if (c.body.size() < 1000) {
      EXPECT_EQ(out.error->display(),
                "Invalid reply from the Docker Engine: a chunk's size line or the trailer runs "
                "past 65536 bytes");
      EXPECT_LT(counting.count, 2 * 65536 / 4096 + 4);
    }
  }
}

TEST(ResponseReader, BytesAfterAnUpgradeHeadStayBuffered) {
  asio::io_context io;
  std::string wire =
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
      "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
  wire += testing::frame(1, "hi");
  // One read delivers the head and the frame together, so the frame's bytes sit past the head
  // inside the reader.
  ScriptTransport transport(wire, wire.size());
  ResponseReader reader("POST /v1.41/containers/c/attach");
  auto head = run(io, reader.read_head(transport));
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->status, 101u);
  EXPECT_EQ(head->reason, "UPGRADED");
  EXPECT_EQ(reader.take_buffered(), testing::frame(1, "hi"));
}

// A hijacked stream read in pieces of 7 bytes: the head's last read brings the start of
// the frames, which must come out before anything read from the connection after it.
std::pair<std::vector<OutputFrame>, std::optional<EngineError>> read_hijacked(FailCount* fail) {
  const std::string wire =
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
      "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n" +
      testing::frame(1, "early") + testing::frame(2, "later on");
  asio::io_context io;
  // The transport is held by pointer so it can be moved into raw_reader once the head is read.
  auto transport = std::make_unique<ScriptTransport>(wire, 7, fail);
  ResponseReader reader("POST /v1.41/containers/c/attach");
  return run(
      io,
      [&]() -> asio::awaitable<std::pair<std::vector<OutputFrame>, std::optional<EngineError>>> {
        std::vector<OutputFrame> frames;
        auto head = co_await reader.read_head(*transport);
        if (!head) co_return std::make_pair(frames, std::optional<EngineError>(head.error()));
        // false is FrameReader's tty flag, so the bytes are read as frames of streams 1 and 2
        // rather than one console stream.
        FrameReader output(raw_reader(std::move(transport), reader.take_buffered(), "attach"),
                           false);
        while (true) {
          // next gives an error, an empty optional at the end of the stream, or the next frame.
          auto next = co_await output.next();
          if (!next) co_return std::make_pair(frames, std::optional<EngineError>(next.error()));
          if (!*next) co_return std::make_pair(frames, std::optional<EngineError>());
          frames.push_back(**next);
        }
      }());
}

TEST(HijackedReader, BytesPastTheHeadComeFirstAndEveryFailedReadEndsIt) {
  const std::vector<OutputFrame> expected = {{FrameKind::Stdout, "early"},
                                             {FrameKind::Stderr, "later on"}};
  FailCount counting;
  auto clean = read_hijacked(&counting);
  EXPECT_FALSE(clean.second);
  EXPECT_EQ(clean.first, expected);
  // Failing each read of the clean run in turn must end with an Io error and a prefix of the
  // expected frames.
  for (int n = 1; n <= counting.count; ++n) {
    FailCount fail{n};
    auto [frames, error] = read_hijacked(&fail);
    ASSERT_TRUE(error) << "read " << n;
    EXPECT_EQ(error->kind(), EngineError::Kind::Io) << "read " << n;
    ASSERT_LE(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], expected[i]);
  }
}

TEST(SerializeRequest, HeadersBodyAndRefusedLineBreaks) {
  Request request{Method::Post, "/containers/create"};
  request.headers = {{"X-Registry-Auth", "e30="}};
  request.body = "{}";
  // The second argument is the full request target, with the version prefix and query included.
  // The extra headers follow the request's own, and Content-Type and Content-Length come after
  // them for this 2-byte body.
  auto text = serialize_request(request, "/v1.41/containers/create?name=a", {{"A", "b"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "POST /v1.41/containers/create?name=a HTTP/1.1\r\nHost: docker\r\n"
            "X-Registry-Auth: e30=\r\nA: b\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");

  // A CR or LF anywhere in a header value is refused as InvalidRequest, since it would end the
  // header line early and start another.
  for (std::string bad : {"a\r\nX-Evil: 1", "a\nb", "a\rb"}) {
    Request r{Method::Get, "/x"};
    r.headers = {{"X-Registry-Auth", bad}};
    auto refused = serialize_request(r, "/v1.41/x", {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::InvalidRequest);
  }
  Request no_body{Method::Get, "/_ping"};
  // Without a body no Content-Type or Content-Length is written, only Host: docker.
  EXPECT_EQ(*serialize_request(no_body, "/_ping", {}),
            "GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n");
}

}  // namespace
}  // namespace engine

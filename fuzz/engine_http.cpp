// The engine's HTTP response reader on any stream: the reply read in the pieces the input
// names (common/pieces.h) gives the same head, body and kind of error as the reply read
// whole. (The texts of a refused head may differ: the parser checks the lines of a head
// it has whole, and only looks for the head's end in bytes that come later.)
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/check.h"
#include "common/pieces.h"
#include "http.h"
#include "test_support/engine_script.h"

namespace {

namespace asio = boost::asio;
using namespace engine;

struct Outcome {
  std::optional<ResponseHead> head;
  std::string body;
  std::optional<EngineError::Kind> error;
  std::string error_text;
};

Outcome read(testing::ScriptTransport& transport) {
  asio::io_context io;
  ResponseReader reader("GET /v1.41/fuzz");
  return testing::run(io, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto head = co_await reader.read_head(transport);
    if (!head) {
      out.error = head.error().kind();
      out.error_text = head.error().display();
      co_return out;
    }
    out.head = *head;
    if (head->status == 101) co_return out;  // a hijacked stream follows, no body
    std::array<char, 7> buffer;
    while (true) {
      auto n = co_await reader.read_body(transport, buffer);
      if (!n) {
        out.error = n.error().kind();
        out.error_text = n.error().display();
        co_return out;
      }
      if (*n == 0) co_return out;
      out.body.append(buffer.data(), *n);
    }
  }());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces =
      fuzz::split_pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string stream(pieces.stream);
  testing::ScriptTransport whole_transport(stream, std::vector<std::size_t>{});
  testing::ScriptTransport cut_transport(stream, pieces.cuts);
  const Outcome whole = read(whole_transport);
  const Outcome cut = read(cut_transport);
  fuzz::check(whole.head.has_value() == cut.head.has_value(), "a head in one reading only");
  if (whole.head) {
    fuzz::check(whole.head->status == cut.head->status, "the status differs");
    fuzz::check(whole.head->reason == cut.head->reason, "the reason differs");
    fuzz::check(whole.head->headers == cut.head->headers, "the headers differ");
  }
  fuzz::check(whole.body == cut.body, "the body differs");
  if (whole.error != cut.error) {
    fuzz::fail("the error differs: " + whole.error_text + " | " + cut.error_text);
  }
  return 0;
}

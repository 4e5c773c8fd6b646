#include "http.h"

#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/debug.h"
#include "base/walled.h"

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

base::Result<void, EngineError> append_header(std::string& out, std::string_view name,
                                              std::string_view value) {
  if (has_line_break(name) || has_line_break(value) || name.empty() ||
      name.find(':') != std::string_view::npos) {
    return EngineError::invalid_request(
        fmt::format("the header {} cannot be sent", base::dbg(std::string(name))));
  }
  out.append(name).append(": ").append(value).append("\r\n");
  return {};
}

// Whether the buffer holds the start of the last chunk in fewer than five bytes ("0\r\n",
// "0\r\n\r", "00\r\n"). Boost.Beast 1.81 asserts that the rest of a last chunk it has
// begun is at least five bytes long, counting on the CRLF of a chunk before it; a body
// without data has none, and "0\r\n\r\n" arriving as "0\r\n\r" and "\n" would abort a
// build with assertions on. Such a rest waits for its next bytes (or the end of the
// stream) before the parser sees it again.
bool short_last_chunk(const beast::flat_buffer& buffer) {
  const std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (rest.size() >= 5) return false;
  const auto zeros = rest.find_first_not_of('0');
  return zeros != 0 && zeros != std::string_view::npos && rest.substr(zeros).starts_with("\r\n");
}

// A response parser that hands body bytes straight into the caller's buffer.
class Parser final : public beast::http::basic_parser<false> {
 public:
  ResponseHead head;
  std::span<char> out;
  std::size_t produced = 0;
  // What a hook threw; the parser was stopped through its error code instead.
  std::exception_ptr failure;

  // Why the parser stopped with `ec`, as an error text shows it.
  std::string why(const beast::error_code& ec) const {
    return failure ? base::exception_text(failure) : ec.message();
  }

 private:
  // Runs a hook's work; what it throws stops the parser with an error of its own, so
  // that nothing unwinds through the parser's state.
  template <class R, class Work>
  R walled(beast::error_code& ec, R failed, Work&& work) {
    std::exception_ptr thrown;
    R result = base::walled(thrown, failed, std::forward<Work>(work));
    if (thrown) {
      if (!failure) failure = thrown;
      ec = std::make_error_code(std::errc::operation_canceled);
    }
    return result;
  }

  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, beast::error_code& ec) override {
    walled(ec, false, [&] {
      base::fault_point::pass("engine reply head");
      head.status = static_cast<unsigned>(code);
      head.reason.assign(reason.data(), reason.size());
      return true;
    });
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    walled(ec, false, [&] {
      base::fault_point::pass("engine reply head");
      head.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
      return true;
    });
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return walled(ec, std::size_t{0}, [&] { return take(body); });
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return walled(ec, std::size_t{0}, [&] { return take(body); });
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body) {
    base::fault_point::pass("engine reply body");
    std::size_t n = std::min(body.size(), out.size() - produced);
    std::memcpy(out.data() + produced, body.data(), n);
    produced += n;
    return n;
  }
};

class BodyReader final : public ByteReader {
 public:
  BodyReader(std::unique_ptr<Transport> transport, ResponseReader reader)
      : transport_(std::move(transport)), reader_(std::move(reader)) {}
  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char> out) override {
    return reader_.read_body(*transport_, out);
  }

 private:
  std::unique_ptr<Transport> transport_;
  ResponseReader reader_;
};

class RawReader final : public ByteReader {
 public:
  RawReader(std::unique_ptr<Transport> transport, std::string buffered, std::string subject)
      : transport_(std::move(transport)),
        buffered_(std::move(buffered)),
        subject_(std::move(subject)) {}

  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char> out) override {
    if (offset_ < buffered_.size()) {
      std::size_t n = std::min(out.size(), buffered_.size() - offset_);
      std::memcpy(out.data(), buffered_.data() + offset_, n);
      offset_ += n;
      if (offset_ == buffered_.size()) {
        buffered_.clear();
        offset_ = 0;
      }
      co_return n;
    }
    auto n = co_await transport_->read_some(out);
    if (!n) co_return EngineError::io(subject_, n.error());
    co_return *n;
  }

 private:
  std::unique_ptr<Transport> transport_;
  std::string buffered_;
  std::size_t offset_ = 0;
  std::string subject_;
};

class RawWriter final : public ByteWriter {
 public:
  explicit RawWriter(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
  asio::awaitable<base::Result<std::size_t, std::error_code>> write_some(
      std::span<const char> data) override {
    if (data.empty()) co_return std::size_t{0};
    co_return co_await transport_->write_some(data);
  }
  std::error_code shutdown() override { return transport_->shutdown_send(); }

 private:
  std::unique_ptr<Transport> transport_;
};

}  // namespace

std::string_view method_text(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

base::Result<std::string, EngineError> serialize_request(const Request& request,
                                                         std::string_view target,
                                                         const Headers& extra_headers) {
  std::optional<std::uint64_t> size;
  if (request.body) size = request.body->size();
  auto out = serialize_head(request, target, extra_headers, size);
  if (!out) return out.error();
  if (request.body) out->append(*request.body);
  return out;
}

base::Result<std::string, EngineError> serialize_head(const Request& request,
                                                      std::string_view target,
                                                      const Headers& extra_headers,
                                                      std::optional<std::uint64_t> body_size) {
  std::string out;
  out.append(method_text(request.method)).append(" ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: docker\r\n");
  for (const auto* headers : {&request.headers, &extra_headers}) {
    for (const auto& [name, value] : *headers) {
      if (auto ok = append_header(out, name, value); !ok) return ok.error();
    }
  }
  if (body_size) {
    if (auto ok = append_header(out, "Content-Type", request.content_type); !ok) return ok.error();
    out.append(fmt::format("Content-Length: {}\r\n", *body_size));
  }
  out.append("\r\n");
  return out;
}

asio::awaitable<base::Result<void, EngineError>> write_all(Transport& transport,
                                                           std::string_view bytes,
                                                           const std::string& subject) {
  while (!bytes.empty()) {
    auto n = co_await transport.write_some(std::span<const char>(bytes.data(), bytes.size()));
    if (!n) co_return EngineError::io(subject, n.error());
    if (*n == 0) co_return EngineError::io(subject, std::make_error_code(std::errc::broken_pipe));
    bytes.remove_prefix(*n);
  }
  co_return base::Result<void, EngineError>{};
}

struct ResponseReader::Impl {
  Parser parser;
  beast::flat_buffer buffer;
  bool eof = false;
  // A fault of the body met after some of its bytes were produced in the same read: those
  // go out first, and the fault is the next read's, as it is when the bytes come apart.
  std::optional<EngineError> failure;

  // Reads more bytes into the buffer; sets eof at the end of the stream.
  asio::awaitable<base::Result<void, EngineError>> fill(Transport& transport,
                                                        const std::string& subject) {
    auto space = buffer.prepare(kReadSize);
    auto n = co_await transport.read_some(
        std::span<char>(static_cast<char*>(space.data()), space.size()));
    if (!n) co_return EngineError::io(subject, n.error());
    buffer.commit(*n);
    if (*n == 0) eof = true;
    co_return base::Result<void, EngineError>{};
  }
};

ResponseReader::ResponseReader(std::string subject)
    : subject_(std::move(subject)), impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(kHeaderLimit);
  impl_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}
ResponseReader::~ResponseReader() = default;
ResponseReader::ResponseReader(ResponseReader&&) noexcept = default;

asio::awaitable<base::Result<ResponseHead, EngineError>> ResponseReader::read_head(
    Transport& transport) {
  auto& p = impl_->parser;
  auto& buffer = impl_->buffer;
  while (!p.is_header_done()) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = p.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec) continue;
      if (ec != beast::http::error::need_more) {
        co_return EngineError::protocol(subject_, fmt::format("bad reply head: {}", p.why(ec)));
      }
    }
    if (impl_->eof) {
      co_return EngineError::protocol(subject_,
                                      "the engine closed the connection before the "
                                      "reply's head was complete");
    }
    auto filled = co_await impl_->fill(transport, subject_);
    if (!filled) co_return filled.error();
  }
  co_return p.head;
}

asio::awaitable<base::Result<std::size_t, EngineError>> ResponseReader::read_body(
    Transport& transport, std::span<char> out) {
  auto& p = impl_->parser;
  auto& buffer = impl_->buffer;
  if (out.empty()) co_return std::size_t{0};
  if (impl_->failure) co_return *impl_->failure;
  p.out = out;
  p.produced = 0;
  // Whether the parser has seen every byte in the buffer and asked for more.
  bool seen = false;
  // Every chunk already in the buffer goes out in this read, as far as `out` has room, so
  // that a body written a line to a chunk (a followed log) is not read a line at a time;
  // the connection is read again only while nothing has been produced.
  while (!p.is_done()) {
    beast::error_code ec;
    if (buffer.size() > 0 && !seen && p.produced < out.size()) {
      std::size_t used = p.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && used > 0) continue;
      std::optional<EngineError> fault;
      if (ec && ec != beast::http::error::need_more) {
        fault = EngineError::protocol(subject_, fmt::format("bad reply body: {}", p.why(ec)));
      } else if (buffer.size() > kHeaderLimit) {
        // The parser takes body bytes as they come; what it leaves waiting for more is a
        // chunk's size line or the trailer, which it does not bound as it bounds the head.
        fault = EngineError::protocol(
            subject_,
            fmt::format("a chunk's size line or the trailer runs past {} bytes", kHeaderLimit));
      }
      if (fault) {
        if (p.produced == 0) co_return *fault;
        impl_->failure = std::move(fault);
        break;
      }
      seen = true;
    }
    if (p.produced > 0) break;
    // At the end of the stream the parser is told so; the bytes it has seen already are
    // not handed to it again.
    if (impl_->eof) {
      p.put_eof(ec);
      if (ec) {
        co_return EngineError::ended_early(
            subject_, "the engine closed the connection in the middle of the body");
      }
      break;
    }
    auto filled = co_await impl_->fill(transport, subject_);
    if (!filled) co_return filled.error();
    if (!impl_->eof) seen = seen && p.chunked() && short_last_chunk(buffer);
  }
  co_return p.produced;
}

std::string ResponseReader::take_buffered() {
  auto data = impl_->buffer.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  impl_->buffer.consume(data.size());
  return out;
}

std::unique_ptr<ByteReader> body_reader(std::unique_ptr<Transport> transport,
                                        ResponseReader reader) {
  return std::make_unique<BodyReader>(std::move(transport), std::move(reader));
}

std::unique_ptr<ByteReader> raw_reader(std::unique_ptr<Transport> transport, std::string buffered,
                                       std::string subject) {
  return std::make_unique<RawReader>(std::move(transport), std::move(buffered), std::move(subject));
}

std::unique_ptr<ByteWriter> raw_writer(std::unique_ptr<Transport> transport) {
  return std::make_unique<RawWriter>(std::move(transport));
}

}  // namespace engine

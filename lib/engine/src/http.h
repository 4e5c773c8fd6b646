// HTTP/1.1 on a Transport: the request text, the response head and the response body as
// a stream, decoded whatever its framing (Content-Length, chunked, or until the engine
// closes the connection).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/error.h"
#include "engine/request.h"
#include "engine/stream.h"
#include "transport.h"

namespace engine {

// "GET", "POST", …
std::string_view method_text(Method method);

// The request text: request line, Host, the given headers, Content-Type and
// Content-Length when there is a body, then the body. Fails on a header with CR or LF.
base::Result<std::string, EngineError> serialize_request(const Request& request,
                                                         std::string_view target,
                                                         const Headers& extra_headers);

// The same up to the end of the head, for a body of `body_size` bytes sent after it
// (none when nothing): the request's own body is not looked at.
base::Result<std::string, EngineError> serialize_head(const Request& request,
                                                      std::string_view target,
                                                      const Headers& extra_headers,
                                                      std::optional<std::uint64_t> body_size);

// Writes all of `bytes`.
boost::asio::awaitable<base::Result<void, EngineError>> write_all(Transport& transport,
                                                                  std::string_view bytes,
                                                                  const std::string& subject);

// The engine's text for a reply with a failure status: the "message" text of its JSON
// body, else the body without the line breaks and blanks at its end, else the reason.
std::string error_message(std::string_view body, std::string_view reason);

// Reads one response from a transport; `subject` names the request in errors.
class ResponseReader {
 public:
  explicit ResponseReader(std::string subject);
  ~ResponseReader();
  ResponseReader(ResponseReader&&) noexcept;
  ResponseReader& operator=(ResponseReader&&) = delete;

  boost::asio::awaitable<base::Result<ResponseHead, EngineError>> read_head(Transport& transport);
  // Body bytes into `out`; 0 at the end of the body.
  boost::asio::awaitable<base::Result<std::size_t, EngineError>> read_body(Transport& transport,
                                                                           std::span<char> out);
  // The bytes read past the head (the start of a hijacked stream).
  std::string take_buffered();
  const std::string& subject() const { return subject_; }

 private:
  struct Impl;
  std::string subject_;
  std::unique_ptr<Impl> impl_;
};

// A response body over its own connection.
std::unique_ptr<ByteReader> body_reader(std::unique_ptr<Transport> transport,
                                        ResponseReader reader);

// The halves of a hijacked connection; `buffered` is what was read past the head.
std::unique_ptr<ByteReader> raw_reader(std::unique_ptr<Transport> transport, std::string buffered,
                                       std::string subject);
std::unique_ptr<ByteWriter> raw_writer(std::unique_ptr<Transport> transport);

}  // namespace engine

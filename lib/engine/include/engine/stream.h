// Streams of the Docker Engine client: response bodies and the two halves of a hijacked
// connection as byte streams, and the two ways the engine structures them: the 8-byte
// framed output of attach, exec and logs, and concatenated JSON records (pull progress,
// wait replies).
//
// A stream object is used by one coroutine at a time; the two halves of a hijacked
// connection are independent objects and may be used at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "engine/error.h"

namespace base {
class DebugFormatter;
}

namespace engine {

// The readable side: a response body or the output half of a hijacked connection.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `out` (which must not be empty), or returns 0 at the end
  // of the stream. Not to be called again once it has given 0 or an error: a socket read
  // after its end may never complete.
  virtual boost::asio::awaitable<base::Result<std::size_t, EngineError>> read_some(
      std::span<char> out) = 0;
};

// The rest of the stream, to its end.
boost::asio::awaitable<base::Result<std::string, EngineError>> read_to_end(ByteReader& reader);

// The input half of a hijacked connection. Releasing it does not shut the connection
// down: for a container attached without input, a shut-down would end its output too.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes some of `data` (at least one byte unless `data` is empty).
  virtual boost::asio::awaitable<base::Result<std::size_t, std::error_code>> write_some(
      std::span<const char> data) = 0;
  // Tells the engine that no more input comes (a half-close; reading goes on).
  virtual std::error_code shutdown() = 0;

  // Writes all of `data`, repeating partial writes.
  boost::asio::awaitable<base::Result<void, std::error_code>> write_all(std::string_view data);
};

// Whether the engine has closed its side of a hijacked connection (or the connection
// broke), while what it sent before may still wait unread: the moment the stream ended,
// however far its reader has got. A look that never blocks, from any thread. It keeps a
// descriptor of its own, so it may outlive both halves, and be asked by a task that holds
// neither; it holds the connection open as long as it lives.
class HangUpProbe {
 public:
  virtual ~HangUpProbe() = default;
  virtual bool hung_up() const = 0;
};

// The stream an output frame came from.
enum class FrameKind : std::uint8_t { Stdin, Stdout, Stderr, Console };

std::string_view frame_kind_name(FrameKind kind);  // "StdIn", "StdOut", "StdErr", "Console"

struct OutputFrame {
  FrameKind kind;
  std::string payload;

  friend bool operator==(const OutputFrame&, const OutputFrame&) = default;
  void debug_fmt(base::DebugFormatter& f) const;
};

// The largest payload of an output frame that is taken by default. The engine writes a
// frame for each piece of output as it reads it from the container (tens of KiB at most)
// or for each log line; a header that announces more than this belongs to a broken or
// hostile stream, not to output worth holding.
inline constexpr std::size_t kDefaultMaxFrameSize = 1024 * 1024;

// Output frames of an attach, exec start or logs stream. The framing follows the
// container's (or exec's) terminal setting, never the reply's Content-Type (the engine
// says raw-stream for framed output too): with a terminal each read becomes one Console
// frame; without one, every frame has an 8-byte header (stream kind, three zero bytes,
// big-endian payload length), which may arrive split over any number of reads.
//
// A frame is held whole before it is handed over, so a frame may not be longer than
// `max_frame_size`: the decoder never holds more than that and its header, whatever a
// header announces. With `read_ahead`, each read asks for a whole read's worth (64 KiB)
// past the frame, so that the small frames of a log (one per line) arrive many to a read
// and `frame_ready` can tell which are held; the decoder then holds up to that much more.
class FrameReader {
 public:
  FrameReader(std::unique_ptr<ByteReader> source, bool tty,
              std::size_t max_frame_size = kDefaultMaxFrameSize, bool read_ahead = false);

  // The next frame, or nothing at the end of the stream. A stream that ends inside a
  // frame, a header with an unknown kind, or one that announces more than
  // `max_frame_size` bytes (found before any of them is read) is a Protocol error; a
  // frame of the engine's own error kind (3) is a Stream error with its text. After an
  // error the stream's place is lost: every later call gives the same error.
  boost::asio::awaitable<base::Result<std::optional<OutputFrame>, EngineError>> next();

  // Reads the rest of the stream and drops it, one read at a time, so that an engine
  // still writing output that nobody can decode any more is not held up by it; the
  // number of bytes dropped, or the source's error. For after next() failed; nothing is
  // read once the source has ended or failed.
  boost::asio::awaitable<base::Result<std::uint64_t, EngineError>> skip_rest();

  // Whether next() would give a frame without reading: its header and payload are held.
  bool frame_ready() const;

  // What the decoder's buffer holds room for, in bytes: at most `max_frame_size` and a
  // header (and a read more with `read_ahead`). (For tests.)
  std::size_t buffer_capacity() const { return pending_.capacity(); }

 private:
  // Makes at least `n` bytes available in pending_; false when the stream ended first.
  boost::asio::awaitable<base::Result<bool, EngineError>> fill(std::size_t n);
  // The source's next bytes; 0 once it has ended or failed.
  boost::asio::awaitable<base::Result<std::size_t, EngineError>> read_source(std::span<char> out);
  // Keeps `error` for every later next(), and lets the buffer go.
  EngineError fail(EngineError error);

  std::unique_ptr<ByteReader> source_;
  bool tty_;
  std::size_t max_frame_size_;
  bool read_ahead_;
  std::vector<char> pending_;
  std::size_t offset_ = 0;
  std::optional<EngineError> failure_;
  bool source_done_ = false;
};

// The longest JSON record of a streamed reply that is taken by default: the engine's
// progress records and wait replies are a few hundred bytes.
inline constexpr std::size_t kDefaultMaxRecordSize = 1024 * 1024;

// Splits concatenated JSON texts ("{…}\r\n{…}" or "{…}{…}") into one text per record,
// without parsing them: only strings, escapes and nesting are followed. Records are
// objects or arrays; white space between them is dropped.
class JsonRecordSplitter {
 public:
  explicit JsonRecordSplitter(std::size_t max_record_size = kDefaultMaxRecordSize)
      : max_record_size_(max_record_size) {}

  void feed(std::string_view bytes);
  // The next complete record, or nothing until more bytes come. A byte that cannot start
  // a record, or a record that has run longer than `max_record_size` bytes without its
  // end, is a Protocol error.
  base::Result<std::optional<std::string>, EngineError> next();
  // At the end of the input: an error when a record was left unfinished.
  base::Result<void, EngineError> finish() const;

 private:
  std::size_t max_record_size_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the current record (or white space) begins
  std::size_t scan_ = 0;   // how far the current record has been scanned
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The JSON records of a streamed body (image-create progress, container wait replies).
class JsonRecordReader {
 public:
  explicit JsonRecordReader(std::unique_ptr<ByteReader> source,
                            std::size_t max_record_size = kDefaultMaxRecordSize);
  // The next record's text, or nothing at the end of the body.
  boost::asio::awaitable<base::Result<std::optional<std::string>, EngineError>> next();

 private:
  std::unique_ptr<ByteReader> source_;
  JsonRecordSplitter splitter_;
  bool ended_ = false;
};

}  // namespace engine

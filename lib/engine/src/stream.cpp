/*
 * Reads the engine's output streams. FrameReader splits a multiplexed stream into OutputFrames,
 * each behind an 8-byte header made of a kind byte and a big-endian length; in tty mode it passes
 * raw chunks through as Console frames. JsonRecordSplitter cuts bytes into top-level JSON records
 * by tracking bracket depth and strings, and JsonRecordReader feeds it from a ByteReader.
 * FrameReader keeps unconsumed bytes in `pending_` from `offset_` on, and stores its first failure
 * so that every later call to next returns the same error. read_to_end and ByteWriter::write_all
 * loop over partial reads and writes.
 */
#include "engine/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/debug.h"

namespace engine {

namespace asio = boost::asio;

namespace {
// The most bytes one source read asks for, and also the consumed prefix beyond which the splitter
// compacts its buffer.
constexpr std::size_t kStreamReadSize = 64 * 1024;
constexpr std::size_t kHeaderSize = 8;

// The payload's length a frame header announces (big-endian, its last four bytes).
std::size_t announced_size(const char* header) {
  // Bytes 1 to 3 are not read. A header ending in 00 00 01 00 announces 256 bytes.
  const auto* h = reinterpret_cast<const unsigned char*>(header);
  return (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) | (std::size_t{h[6]} << 8) |
         std::size_t{h[7]};
}

}  // namespace

// Gathers the whole stream with no size limit; an empty read marks the end.
asio::awaitable<base::Result<std::string, EngineError>> read_to_end(ByteReader& reader) {
  std::string out;
  std::array<char, 16 * 1024> buffer;
  while (true) {
    auto n = co_await reader.read_some(buffer);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.append(buffer.data(), *n);
  }
}

asio::awaitable<base::Result<void, std::error_code>> ByteWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    auto n = co_await write_some(std::span<const char>(data.data(), data.size()));
    if (!n) co_return n.error();
    // A write that takes no bytes counts as a broken pipe, so the loop cannot spin forever.
    if (*n == 0) co_return std::make_error_code(std::errc::broken_pipe);
    data.remove_prefix(*n);
  }
  co_return base::Result<void, std::error_code>{};
}

std::string_view frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::Stdin:
      return "StdIn";
    case FrameKind::Stdout:
      return "StdOut";
    case FrameKind::Stderr:
      return "StdErr";
    case FrameKind::Console:
      return "Console";
  }
  // Reached only for values outside the four named kinds.
  return "Unknown";
}

void OutputFrame::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct(frame_kind_name(kind)).field("message", payload).finish();
}

FrameReader::FrameReader(std::unique_ptr<ByteReader> source, bool tty, std::size_t max_frame_size,
                         bool read_ahead)
    : source_(std::move(source)),
      tty_(tty),
      max_frame_size_(max_frame_size),
      read_ahead_(read_ahead) {}

// True only when a whole frame is already buffered, so that next will not read; a header
// announcing 5 bytes needs 13 held. Tty and failed readers always give false.
bool FrameReader::frame_ready() const {
  if (tty_ || failure_) return false;
  const std::size_t held = pending_.size() - offset_;
  if (held < kHeaderSize) return false;
  return held - kHeaderSize >= announced_size(pending_.data() + offset_);
}

asio::awaitable<base::Result<std::size_t, EngineError>> FrameReader::read_source(
    std::span<char> out) {
  // A socket that has ended, or failed, is not read again: another read of it might wait
  // for bytes that never come.
  if (source_done_) co_return std::size_t{0};
  auto got = co_await source_->read_some(out);
  if (!got || *got == 0) source_done_ = true;
  co_return got;
}

// Frees the buffer and stores the error, which every later call to next returns.
EngineError FrameReader::fail(EngineError error) {
  failure_ = error;
  pending_.clear();
  pending_.shrink_to_fit();
  offset_ = 0;
  return error;
}

// True once at least `n` unconsumed bytes are held, false when the source ends first. The consumed
// prefix is erased before each read so that new bytes land after the live ones.
asio::awaitable<base::Result<bool, EngineError>> FrameReader::fill(std::size_t n) {
  while (pending_.size() - offset_ < n) {
    if (offset_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset_));
      offset_ = 0;
    }
    // Grow by what arrives, not by what a header claims, so that a lying length costs no
    // memory that was not sent; and never past the frame, so that the buffer holds no more
    // than the largest frame taken (a vector's reserve takes no more than it is asked).
    std::size_t want =
        read_ahead_ ? kStreamReadSize : std::min(kStreamReadSize, n - pending_.size());
    std::size_t old = pending_.size();
    const std::size_t most = read_ahead_ ? n + kStreamReadSize : n;
    if (old + want > pending_.capacity()) {
      // With capacity 100, 10 held and 200 wanted, this reserves max(210, 200) = 210, capped at
      // `most`.
      pending_.reserve(std::min(std::max(old + want, 2 * pending_.capacity()), most));
    }
    pending_.resize(old + want);
    auto got = co_await read_source(std::span<char>(pending_.data() + old, want));
    if (!got) {
      // The bytes resized for the failed read are dropped, so `pending_` keeps only bytes that
      // were received.
      pending_.resize(old);
      co_return got.error();
    }
    pending_.resize(old + *got);
    if (*got == 0) co_return false;
  }
  co_return true;
}

asio::awaitable<base::Result<std::optional<OutputFrame>, EngineError>> FrameReader::next() {
  using R = base::Result<std::optional<OutputFrame>, EngineError>;
  if (failure_) co_return *failure_;
  if (tty_) {
    // In tty mode each call yields one chunk of up to 64 KiB exactly as read, with no framing.
    std::string payload(kStreamReadSize, '\0');
    auto got = co_await read_source(payload);
    if (!got) co_return fail(got.error());
    if (*got == 0) co_return R(std::nullopt);
    payload.resize(*got);
    co_return R(OutputFrame{FrameKind::Console, std::move(payload)});
  }

  auto header = co_await fill(kHeaderSize);
  if (!header) co_return fail(header.error());
  if (!*header) {
    // A clean end happens only at a frame boundary; any partial header is an error.
    if (pending_.size() == offset_) co_return R(std::nullopt);
    co_return fail(EngineError::ended_early(
        {}, fmt::format("the stream ended inside a frame header ({} of 8 bytes)",
                        pending_.size() - offset_)));
  }
  unsigned kind_byte = static_cast<unsigned char>(pending_[offset_]);
  std::size_t size = announced_size(pending_.data() + offset_);
  FrameKind kind;
  switch (kind_byte) {
    case 0:
      kind = FrameKind::Stdin;
      break;
    case 1:
      kind = FrameKind::Stdout;
      break;
    case 2:
      kind = FrameKind::Stderr;
      break;
    case 3:
      kind = FrameKind::Stderr;
      break;  // the engine's own error; see below
    default:
      co_return fail(EngineError::protocol(
          {}, fmt::format("unknown stream kind {} in a frame header", kind_byte)));
  }
  // The size is checked before any body bytes are read, so an oversized frame fails without
  // waiting for its payload.
  if (size > max_frame_size_) {
    co_return fail(EngineError::protocol(
        {}, fmt::format("a frame header announces {} bytes, more than the {} an output frame "
                        "may have",
                        size, max_frame_size_)));
  }
  offset_ += kHeaderSize;

  auto body = co_await fill(size);
  if (!body) co_return fail(body.error());
  if (!*body) {
    co_return fail(
        EngineError::ended_early({}, fmt::format("the stream ended inside a frame ({} of {} bytes)",
                                                 pending_.size() - offset_, size)));
  }
  std::string payload(pending_.data() + offset_, size);
  offset_ += size;
  // When everything has been consumed, resetting spares the next fill an erase.
  if (offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  }
  // A kind 3 frame's payload becomes the error text, and the reader stays failed after it.
  if (kind_byte == 3) co_return fail(EngineError::stream(std::move(payload)));
  co_return R(OutputFrame{kind, std::move(payload)});
}

// Reads the source directly: bytes already in `pending_` are neither returned nor counted in
// `dropped`.
asio::awaitable<base::Result<std::uint64_t, EngineError>> FrameReader::skip_rest() {
  std::uint64_t dropped = 0;
  std::array<char, 16 * 1024> buffer;
  while (true) {
    auto got = co_await read_source(buffer);
    if (!got) co_return got.error();
    if (*got == 0) co_return dropped;
    dropped += *got;
  }
}

void JsonRecordSplitter::feed(std::string_view bytes) {
  // When every buffered byte is consumed, the buffer is emptied before appending; otherwise new
  // bytes extend the record in progress.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
  }
  buffer_.append(bytes);
}

base::Result<std::optional<std::string>, EngineError> JsonRecordSplitter::next() {
  using R = base::Result<std::optional<std::string>, EngineError>;
  // `scan_`, `depth_`, `in_string_` and `escaped_` persist between calls, so a record split across
  // feeds resumes where scanning stopped; an exhausted buffer gives none.
  while (scan_ < buffer_.size()) {
    char c = buffer_[scan_];
    if (depth_ == 0) {
      // Between records.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        start_ = ++scan_;
        continue;
      }
      // Only objects and arrays may start a record, so a bare number or string is an error.
      if (c != '{' && c != '[') {
        return EngineError::protocol({}, fmt::format("unexpected byte {} between JSON records",
                                                     base::dbg(std::string(1, c))));
      }
      start_ = scan_++;
      depth_ = 1;
      continue;
    }
    // The limit applies to bytes after the opening bracket and is checked before each one is
    // taken.
    if (scan_ - start_ >= max_record_size_) {
      return EngineError::protocol(
          {}, fmt::format("a JSON record runs past {} bytes without its end", max_record_size_));
    }
    ++scan_;
    // Brackets inside strings do not count, and an escaped quote does not end the string.
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        std::string record = buffer_.substr(start_, scan_ - start_);
        start_ = scan_;
        if (start_ == buffer_.size()) {
          buffer_.clear();
          start_ = scan_ = 0;
        } else if (start_ > kStreamReadSize) {
          buffer_.erase(0, start_);
          scan_ -= start_;
          start_ = 0;
        }
        return R(std::move(record));
      }
    }
  }
  return R(std::nullopt);
}

base::Result<void, EngineError> JsonRecordSplitter::finish() const {
  // An end between records passes, even after trailing whitespace; only an end inside a record
  // fails.
  if (depth_ != 0) {
    return EngineError::protocol({}, fmt::format("the stream ended inside a JSON record ({} bytes)",
                                                 buffer_.size() - start_));
  }
  return {};
}

JsonRecordReader::JsonRecordReader(std::unique_ptr<ByteReader> source, std::size_t max_record_size)
    : source_(std::move(source)), splitter_(max_record_size) {}

asio::awaitable<base::Result<std::optional<std::string>, EngineError>> JsonRecordReader::next() {
  using R = base::Result<std::optional<std::string>, EngineError>;
  std::array<char, 16 * 1024> buffer;
  while (true) {
    // Buffered records are drained before any new read; once the source has ended, finish decides
    // between an error and the end.
    auto record = splitter_.next();
    if (!record || *record) co_return record;
    if (ended_) {
      auto finished = splitter_.finish();
      if (!finished) co_return finished.error();
      co_return R(std::nullopt);
    }
    auto got = co_await source_->read_some(buffer);
    if (!got) co_return got.error();
    if (*got == 0) {
      ended_ = true;
    } else {
      splitter_.feed(std::string_view(buffer.data(), *got));
    }
  }
}

}  // namespace engine

#include "engine/stream.h"

#include <fmt/format.h>

#include <array>

#include "base/debug.h"

namespace engine {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kHeaderSize = 8;
}  // namespace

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
  return "Unknown";
}

void OutputFrame::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct(frame_kind_name(kind)).field("message", payload).finish();
}

FrameReader::FrameReader(std::unique_ptr<ByteReader> source, bool tty)
    : source_(std::move(source)), tty_(tty) {}

asio::awaitable<base::Result<bool, EngineError>> FrameReader::fill(std::size_t n) {
  while (pending_.size() - offset_ < n) {
    if (offset_ > 0) {
      pending_.erase(0, offset_);
      offset_ = 0;
    }
    // Grow by what arrives, not by what a header claims, so that a lying length costs no
    // memory that was not sent.
    std::size_t want = std::min(kReadSize, n - pending_.size());
    std::size_t old = pending_.size();
    pending_.resize(old + want);
    auto got = co_await source_->read_some(std::span<char>(pending_.data() + old, want));
    if (!got) {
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
  if (tty_) {
    std::string payload(kReadSize, '\0');
    auto got = co_await source_->read_some(payload);
    if (!got) co_return got.error();
    if (*got == 0) co_return R(std::nullopt);
    payload.resize(*got);
    co_return R(OutputFrame{FrameKind::Console, std::move(payload)});
  }

  auto header = co_await fill(kHeaderSize);
  if (!header) co_return header.error();
  if (!*header) {
    if (pending_.size() == offset_) co_return R(std::nullopt);
    co_return EngineError::protocol(
        {}, fmt::format("the stream ended inside a frame header ({} of 8 bytes)",
                        pending_.size() - offset_));
  }
  const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + offset_);
  unsigned kind_byte = h[0];
  std::size_t size = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                     (std::size_t{h[6]} << 8) | std::size_t{h[7]};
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
      co_return EngineError::protocol(
          {}, fmt::format("unknown stream kind {} in a frame header", kind_byte));
  }
  offset_ += kHeaderSize;

  auto body = co_await fill(size);
  if (!body) co_return body.error();
  if (!*body) {
    co_return EngineError::protocol({},
                                    fmt::format("the stream ended inside a frame ({} of {} bytes)",
                                                pending_.size() - offset_, size));
  }
  std::string payload = pending_.substr(offset_, size);
  offset_ += size;
  if (offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  }
  if (kind_byte == 3) co_return EngineError::stream(std::move(payload));
  co_return R(OutputFrame{kind, std::move(payload)});
}

void JsonRecordSplitter::feed(std::string_view bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
  }
  buffer_.append(bytes);
}

base::Result<std::optional<std::string>, EngineError> JsonRecordSplitter::next() {
  using R = base::Result<std::optional<std::string>, EngineError>;
  while (scan_ < buffer_.size()) {
    char c = buffer_[scan_];
    if (depth_ == 0) {
      // Between records.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        start_ = ++scan_;
        continue;
      }
      if (c != '{' && c != '[') {
        return EngineError::protocol({}, fmt::format("unexpected byte {} between JSON records",
                                                     base::dbg(std::string(1, c))));
      }
      start_ = scan_++;
      depth_ = 1;
      continue;
    }
    ++scan_;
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
        } else if (start_ > kReadSize) {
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
  if (depth_ != 0) {
    return EngineError::protocol({}, fmt::format("the stream ended inside a JSON record ({} bytes)",
                                                 buffer_.size() - start_));
  }
  return {};
}

JsonRecordReader::JsonRecordReader(std::unique_ptr<ByteReader> source)
    : source_(std::move(source)) {}

asio::awaitable<base::Result<std::optional<std::string>, EngineError>> JsonRecordReader::next() {
  using R = base::Result<std::optional<std::string>, EngineError>;
  std::array<char, 16 * 1024> buffer;
  while (true) {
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

// A file of a container taken out through the engine's archive download, unpacked into
// the container's working directory and sent to a bucket key.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/api.h"
#include "engine/replies.h"
#include "engine/tar_archive.h"
#include "execution/blocking.h"
#include "execution/containers/container_context.h"
#include "execution/files/copy_from_container.h"
#include "execution/files/stream_to_bucket.h"

namespace provider::execution {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::IoError;

namespace {

constexpr std::size_t kChunkSize = 16384;
// The pieces in which the engine's archive is handed to the unpacker.
constexpr std::size_t kArchivePiece = 64 * 1024;

// A regular file read on the blocking pool; every read fills the buffer unless the file
// ends first, so the chunks sent are whole.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(std::make_shared<Fd>(fd)) {}

  asio::awaitable<base::Result<std::size_t, IoError>> read(std::span<char> out) override {
    // The job reads into a buffer of its own: should the awaiting task be dropped while
    // the job still runs on the pool, it writes into nothing that is gone.
    auto job = [fd = fd_, size = out.size()]() -> base::Result<std::string, IoError> {
      std::string buffer(size, '\0');
      std::size_t filled = 0;
      while (filled < size) {
        ssize_t n = ::read(fd->get(), buffer.data() + filled, size - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return IoError::from_errno(errno, "reading the copied file");
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
      }
      buffer.resize(filled);
      return buffer;
    };
    auto got = co_await run_blocking<std::string>(std::move(job));
    if (!got) co_return got.error();
    std::copy(got->begin(), got->end(), out.begin());
    co_return got->size();
  }

 private:
  struct Fd {
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { ::close(fd_); }
    int get() const { return fd_; }
    int fd_;
  };
  // Shared with a read that is still on the pool when the source is released.
  std::shared_ptr<Fd> fd_;
};

// Opens `name` in `dir` for reading: only a regular file, never through a symbolic link.
base::Result<int, IoError> open_regular(const fs::path& dir, const std::string& name) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return IoError::from_errno(errno, "opening " + dir.string());
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int open_errno = errno;
  ::close(dir_fd);
  const std::string path = (dir / name).string();
  if (fd < 0) return IoError::from_errno(open_errno, "opening " + path);
  struct stat st {};
  int error = ::fstat(fd, &st) != 0  ? errno
              : S_ISDIR(st.st_mode)  ? EISDIR
              : !S_ISREG(st.st_mode) ? EINVAL
                                     : 0;
  if (error != 0) {
    ::close(fd);
    return IoError::from_errno(error, "opening " + path + " as a regular file");
  }
  return fd;
}

// One end of the socket pair, for the unpacking job: closed as soon as the job is done
// with it, so that the writer's next write fails rather than waits.
class JobFd {
 public:
  explicit JobFd(int fd) : fd_(fd) {}
  JobFd(const JobFd&) = delete;
  JobFd& operator=(const JobFd&) = delete;
  ~JobFd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Writes the engine's archive into `socket` as it arrives, then closes it, so that the
// unpacker reading the other end sees the archive's end. A write that fails means that
// the unpacker stopped reading (at the archive's end, or at a fault it reports itself).
// The engine's error when the download breaks off.
asio::awaitable<std::optional<engine::EngineError>> pump_archive(
    engine::ByteReader& body, asio::local::stream_protocol::socket socket) {
  std::vector<char> buffer(kArchivePiece);
  std::optional<engine::EngineError> broken;
  for (;;) {
    auto n = co_await body.read_some(std::span<char>(buffer));
    if (!n) {
      broken = n.error();
      break;
    }
    if (*n == 0) break;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), *n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return broken;
}

// The download's archive unpacked into `work_dir` while it arrives: only a piece of it is
// in memory at a time. The engine's error when the download breaks off (the archive is
// then cut short too); else the unpacker's.
asio::awaitable<base::Result<void, ProviderError>> unpack_download(engine::ByteReader& body,
                                                                   const fs::path& work_dir) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    co_return ProviderError(IoError::from_errno(errno, "connecting the unpacker"));
  }
  auto job_fd = std::make_shared<JobFd>(fds[1]);
  asio::local::stream_protocol::socket writer(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  writer.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    co_return ProviderError(IoError(ec, "connecting the unpacker"));
  }
  auto unpack = [job_fd, work_dir]() -> base::Result<bool, IoError> {
    auto unpacked = engine::unpack_tar_from(job_fd->get(), work_dir);
    job_fd->close();
    if (!unpacked) return unpacked.error();
    return true;
  };
  using namespace asio::experimental::awaitable_operators;
  auto both = pump_archive(body, std::move(writer)) && run_blocking<bool>(std::move(unpack));
  auto [broken, unpacked] = co_await std::move(both);
  if (broken) co_return ProviderError(std::move(*broken));
  if (!unpacked) co_return ProviderError(unpacked.error());
  co_return base::Result<void, ProviderError>{};
}

}  // namespace

asio::awaitable<base::Result<void, ProviderError>> copy_from_container(
    std::string container, JobBucket bucket, std::string remote_key, std::string local_path,
    const ExecutionSettings& settings) {
  auto context = co_await container_context(container, settings);
  if (!context) co_return context.error();

  // Known before the download: a path without a file name would only fetch a tree (the
  // whole file system for "/") to send nothing.
  auto name = engine::file_name(local_path);
  if (!name) co_return ProviderError::invalid_path_error("path should contain filename");

  engine::Query query = {{"path", local_path}};
  auto reply =
      co_await engine::container_archive(context->docker, context->container, std::move(query));
  if (!reply) co_return ProviderError(reply.error());
  // The Docker Engine archives a symbolic link as the link, which the unpacking drops;
  // Podman archives what it points to under the link's name, and only the path's stat
  // tells. Either way a link is no file to send.
  if (const auto* header = reply->head.header("X-Docker-Container-Path-Stat")) {
    auto stat = engine::read_path_stat(*header);
    if (stat && stat->is_link()) {
      co_return ProviderError(
          IoError::from_errno(ENOENT, fmt::format("'{}' names a symbolic link", local_path)));
    }
  }
  auto unpacked = co_await unpack_download(*reply->body, context->work_dir);
  if (!unpacked) co_return unpacked.error();
  reply->body.reset();

  auto open = [dir = context->work_dir, name = *name]() { return open_regular(dir, name); };
  auto opened = co_await run_blocking<int>(std::move(open));
  if (!opened) co_return ProviderError(opened.error());
  std::unique_ptr<ByteSource> source = std::make_unique<FileSource>(*opened);
  auto sent =
      co_await stream_to_bucket(std::move(bucket), remote_key, std::move(source), kChunkSize);
  if (!sent && sent.error().kind() == ProviderError::Kind::VornLibError) {
    // The key is in the result: the server's reader of it has bytes missing or no end.
    co_return ProviderError::job_execution_error(
        fmt::format("Failed to upload '{}': {}", remote_key, sent.error().display()));
  }
  co_return sent;
}

}  // namespace provider::execution

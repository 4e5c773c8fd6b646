// A file of a container taken out through the engine's archive download, unpacked into
// the container's working directory and sent to a bucket key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "engine/docker/container/blocking.h"
#include "engine/docker/container/copy.h"
#include "provider/engine/docker/archive.h"
#include "provider/engine/docker/container.h"
#include "provider/engine/docker/encoding.h"

namespace provider::engine::docker::container {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::IoError;

namespace {

constexpr std::size_t kChunkSize = 16384;

// A regular file read on the blocking pool; every read fills the buffer unless the file
// ends first, so the chunks sent are whole.
class FileSource final : public util::ByteSource {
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

}  // namespace

asio::awaitable<base::Result<void, ProviderError>> copy_from_container(
    vornlib::ApiSession session, std::string container, std::uint64_t bucket_id,
    std::string remote_key, std::string local_path, const connection::EngineSettings& settings) {
  auto context = co_await container_context(container, settings);
  if (!context) co_return context.error();

  // Known before the download: a path without a file name would only fetch a tree (the
  // whole file system for "/") to send nothing.
  auto name = archive::file_name(local_path);
  if (!name) co_return ProviderError::invalid_path_error("path should contain filename");

  auto segment = path_segment(context->container);
  if (!segment) co_return ProviderError(segment.error());
  Request download{Method::Get, "/containers/" + *segment + "/archive"};
  download.query = {{"path", local_path}};
  download.bounded_reply = false;
  auto reply = co_await context->docker.request(std::move(download));
  if (!reply) co_return ProviderError(reply.error());

  auto unpack = [archive = std::move(reply->body),
                 work_dir = context->work_dir]() -> base::Result<bool, IoError> {
    auto unpacked = archive::unpack_tar(archive, work_dir);
    if (!unpacked) return unpacked.error();
    return true;
  };
  auto unpacked = co_await run_blocking<bool>(std::move(unpack));
  if (!unpacked) co_return ProviderError(unpacked.error());

  auto open = [dir = context->work_dir, name = *name]() { return open_regular(dir, name); };
  auto opened = co_await run_blocking<int>(std::move(open));
  if (!opened) co_return ProviderError(opened.error());
  std::unique_ptr<util::ByteSource> source = std::make_unique<FileSource>(*opened);
  co_return co_await util::stream_to_bucket(std::move(session), bucket_id, std::move(remote_key),
                                            std::move(source), kChunkSize);
}

}  // namespace provider::engine::docker::container

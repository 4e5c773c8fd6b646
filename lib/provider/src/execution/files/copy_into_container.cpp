// The job's files under a key prefix, each uploaded into a container as a tar archive of
// its own.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/quoted.h"
#include "engine/api.h"
#include "engine/tar_archive.h"
#include "execution/blocking.h"
#include "execution/containers/container_context.h"
#include "execution/containers/container_work_dir.h"
#include "execution/files/copy_into_container.h"

namespace provider::execution {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using FileResult = base::Result<void, ProviderError>;

// What is gathered from the stream before it is written to the spool file.
constexpr std::size_t kSpoolPiece = 256 * 1024;
// The pieces in which the spool file is read into the upload.
constexpr std::size_t kUploadPiece = 64 * 1024;

// A file with no name in the agent's private folder, gone with its last descriptor, so
// that nothing of a job's file outlives the copy even when the agent is killed.
class SpoolFile {
 public:
  explicit SpoolFile(int fd) : fd_(fd) {}
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<std::shared_ptr<SpoolFile>, base::IoError> open_spool(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = (dir / "spool-XXXXXX").string();
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return base::IoError::from_errno(errno, "creating a spool file in " + dir.string());
  // The last close gives the file's pages back, which takes about a millisecond a MiB:
  // it happens on the blocking pool, whichever thread lets the file go.
  return std::shared_ptr<SpoolFile>(new SpoolFile(fd), [](SpoolFile* file) {
    try {
      asio::post(base::blocking_pool(), [file] { delete file; });
    } catch (...) {
      delete file;
    }
  });
}

base::Result<bool, base::IoError> write_spool(const SpoolFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::IoError::from_errno(errno, "writing the spool file");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The fetched key written to `file` to its end; its size. A transfer that breaks off is a
// failed read.
asio::awaitable<base::Result<std::uint64_t, ProviderError>> spool(vornlib::TaskStream& stream,
                                                                  const std::string& key,
                                                                  std::shared_ptr<SpoolFile> file) {
  std::uint64_t size = 0;
  std::string pending;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) {
      co_return ProviderError(base::IoError::other(
          fmt::format("reading {} broke off: {}", base::quoted(key), piece.error().display())));
    }
    const bool ended = !*piece;
    if (!ended) pending += **piece;
    if (pending.size() >= kSpoolPiece || (ended && !pending.empty())) {
      size += pending.size();
      auto job = [file, bytes = std::exchange(pending, {})] { return write_spool(*file, bytes); };
      auto written = co_await run_blocking<bool>(std::move(job));
      if (!written) co_return ProviderError(written.error());
    }
    if (ended) co_return size;
  }
}

// The archive of one spooled file, read as the upload sends it: the headers, the file
// from its start, then the padding and the end. A failed read of the file is kept, so
// that the copy reports it rather than the upload it broke off.
class ArchiveSource final : public engine::ByteReader {
 public:
  ArchiveSource(std::string head, std::shared_ptr<SpoolFile> file, std::uint64_t size)
      : head_(std::move(head)),
        file_(std::move(file)),
        size_(size),
        tail_(engine::single_file_tar_tail(size)) {}

  std::uint64_t total() const { return head_.size() + size_ + tail_.size(); }
  const std::optional<base::IoError>& file_error() const { return file_error_; }

  asio::awaitable<base::Result<std::size_t, engine::EngineError>> read_some(
      std::span<char> out) override {
    if (head_at_ < head_.size()) co_return take(head_, head_at_, out);
    if (read_ < size_) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min<std::size_t>(out.size(), kUploadPiece), size_ - read_));
      // The job reads into a buffer of its own: should the awaiting task be dropped
      // while the job still runs on the pool, it writes into nothing that is gone.
      auto job = [file = file_, at = read_, want]() -> base::Result<std::string, base::IoError> {
        std::string buffer(want, '\0');
        ssize_t n;
        do {
          n = ::pread(file->get(), buffer.data(), want, static_cast<off_t>(at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return base::IoError::from_errno(errno, "reading the spool file");
        if (n == 0) return base::IoError::other("the spool file ended early");
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      };
      auto got = co_await run_blocking<std::string>(std::move(job));
      if (!got) {
        file_error_ = got.error();
        co_return engine::EngineError::io("reading the spool file",
                                          std::make_error_code(std::errc::io_error));
      }
      std::copy(got->begin(), got->end(), out.begin());
      read_ += got->size();
      co_return got->size();
    }
    co_return take(tail_, tail_at_, out);
  }

 private:
  static std::size_t take(const std::string& from, std::size_t& at, std::span<char> out) {
    std::size_t n = std::min(out.size(), from.size() - at);
    std::copy_n(from.data() + at, n, out.data());
    at += n;
    return n;
  }

  std::string head_;
  std::size_t head_at_ = 0;
  std::shared_ptr<SpoolFile> file_;
  std::uint64_t size_;
  std::uint64_t read_ = 0;
  std::string tail_;
  std::size_t tail_at_ = 0;
  std::optional<base::IoError> file_error_;
};

asio::awaitable<FileResult> copy_one(const JobBucket& bucket, const std::string& container,
                                     const std::string& name, const std::string& entry,
                                     const ExecutionSettings& settings) {
  auto fetched = co_await bucket.open(name);
  if (!fetched) co_return ProviderError(fetched.error());
  auto context = co_await container_context(container, settings);
  if (!context) co_return context.error();

  // The tar header needs the size before the content: the content waits in a file.
  auto root = co_await private_work_root(settings);
  if (!root) co_return ProviderError(root.error());
  auto open = [dir = *root] { return open_spool(dir); };
  auto file = co_await run_blocking<std::shared_ptr<SpoolFile>>(std::move(open));
  if (!file) co_return ProviderError(file.error());
  auto size = co_await spool(*fetched, name, *file);
  if (!size) co_return size.error();

  auto head = engine::single_file_tar_head(entry, *size);
  if (!head) co_return ProviderError(base::IoError::other(head.error().display()));
  ArchiveSource source(std::move(*head), std::move(*file), *size);

  engine::Query query = {{"path", "/"}, {"noOverwriteDirNonDir", ""}};
  auto reply = co_await engine::put_container_archive(context->docker, context->container,
                                                      std::move(query), source, source.total());
  if (!reply) {
    if (source.file_error()) co_return ProviderError(*source.file_error());
    co_return ProviderError(reply.error());
  }
  co_return FileResult{};
}

}  // namespace

asio::awaitable<base::Result<void, ProviderError>> copy_into_container(
    std::string container, JobBucket bucket, std::string remote_key, std::string local_path,
    const ExecutionSettings& settings) {
  auto listed = co_await bucket.list(remote_key);
  if (!listed) co_return ProviderError(listed.error());
  std::vector<std::string> names;
  names.reserve(listed->files.size());
  for (auto& file : listed->files) names.push_back(std::move(file.name));

  for (const std::string& name : names) {
    if (!name.starts_with(remote_key)) {
      co_return ProviderError::invalid_argument("Failed to strip prefix from path: " + name);
    }
    std::string_view rest = std::string_view(name).substr(remote_key.size());
    std::string entry = engine::entry_name(local_path, rest);
    // A NUL byte would end the name in the archive early, so the file would land under
    // another name than the key gives.
    if (entry.find('\0') != std::string::npos) {
      co_return ProviderError::invalid_argument(
          fmt::format("Path holds a NUL byte: {}", base::quoted(entry)));
    }
    auto copied = co_await copy_one(bucket, container, name, entry, settings);
    if (!copied) co_return copied.error();
  }
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::execution

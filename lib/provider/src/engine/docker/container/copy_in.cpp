// The job's files under a key prefix, each uploaded into a container as a tar archive of
// its own.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/quoted.h"
#include "engine/docker/container/copy.h"
#include "provider/engine/docker/archive.h"
#include "provider/engine/docker/container.h"
#include "provider/engine/docker/encoding.h"
#include "vornlib/buckets.h"

namespace provider::engine::docker::container {

namespace asio = boost::asio;

namespace {

using FileResult = base::Result<void, ProviderError>;

// The whole content of a fetched key; a transfer that breaks off is a failed read.
asio::awaitable<base::Result<std::string, ProviderError>> read_whole(vornlib::TaskStream& stream,
                                                                     const std::string& key) {
  // Appends pieces until the stream ends. next() yields an error, an empty optional that marks the
  // end, or a piece of text.
  std::string content;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) {
      co_return ProviderError(base::IoError::other(
          fmt::format("reading {} broke off: {}", base::quoted(key), piece.error().display())));
    }
    if (!*piece) co_return content;
    content += **piece;
  }
}

// Fetches the key's data, resolves the container, reads all of the content and wraps it in a tar
// archive holding one entry. It then PUTs that archive to the container's archive endpoint.
asio::awaitable<FileResult> copy_one(const vornlib::ApiSession& session,
                                     const std::string& container, std::uint64_t bucket_id,
                                     const std::string& name, const std::string& entry,
                                     const connection::EngineSettings& settings) {
  auto fetched = co_await vornlib::get_task_stream_data(session, bucket_id, name);
  if (!fetched) co_return ProviderError(fetched.error());
  auto context = co_await container_context(container, settings);
  if (!context) co_return context.error();
  auto content = co_await read_whole(*fetched, name);
  if (!content) co_return content.error();

  auto archive = archive::single_file_tar(entry, *content);
  if (!archive) co_return ProviderError(base::IoError::other(archive.error().display()));
  // The archive now holds the bytes, so the content is released before the upload to avoid keeping
  // two copies.
  content->clear();
  content->shrink_to_fit();

  auto segment = path_segment(context->container);
  if (!segment) co_return ProviderError(segment.error());
  Request upload{Method::Put, "/containers/" + *segment + "/archive"};
  // The archive is unpacked at "/", so the entry name carries the whole destination path.
  // noOverwriteDirNonDir asks the engine to refuse replacing a directory with a file or a file
  // with a directory.
  upload.query = {{"path", "/"}, {"noOverwriteDirNonDir", ""}};
  upload.body = std::move(*archive);
  upload.content_type = "application/x-tar";
  auto reply = co_await context->docker.request(std::move(upload));
  if (!reply) co_return ProviderError(reply.error());
  co_return FileResult{};
}

}  // namespace

// Lists the keys under remote_key and copies each one in listing order. It stops at the first
// failure, and files copied before that point stay in the container.
asio::awaitable<base::Result<void, ProviderError>> copy_into_container(
    vornlib::ApiSession session, std::string container, std::uint64_t bucket_id,
    std::string remote_key, std::string local_path, const connection::EngineSettings& settings) {
  auto listed = co_await vornlib::list_files(session, bucket_id, remote_key);
  if (!listed) co_return ProviderError(listed.error());
  std::vector<std::string> names;
  names.reserve(listed->files.size());
  // The names are moved out of the listing, so listed->files keeps only emptied names after this.
  for (auto& file : listed->files) names.push_back(std::move(file.name));

  for (const std::string& name : names) {
    // A listed name that lacks the prefix is refused, because the part after the prefix could not
    // be taken.
    if (!name.starts_with(remote_key)) {
      co_return ProviderError::invalid_argument("Failed to strip prefix from path: " + name);
    }
    // For remote_key "job/in/" and name "job/in/a.txt", rest is "a.txt", which archive::entry_name
    // combines with local_path.
    std::string_view rest = std::string_view(name).substr(remote_key.size());
    std::string entry = archive::entry_name(local_path, rest);
    // A NUL byte would end the name in the archive early, so the file would land under
    // another name than the key gives.
    if (entry.find('\0') != std::string::npos) {
      co_return ProviderError::invalid_argument(
          fmt::format("Path holds a NUL byte: {}", base::quoted(entry)));
    }
    // Each key is fetched and uploaded on its own, one archive per file.
    auto copied = co_await copy_one(session, container, bucket_id, name, entry, settings);
    if (!copied) co_return copied.error();
  }
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::engine::docker::container

/*
 * Makes sure the engine has an image, pulling it when needed and writing the pull's progress to
 * the job's "#stdout". The reference is split into host, path and tag, and the credentials become
 * the engine's X-Registry-Auth value. Each JSON progress record of the pull becomes one line
 * starting with "\r". Only a 404 from the image inspection leads to a pull; any other inspection
 * error fails at once. After success, pulled or not, the end marks of "#stdout" and "#stderr" are
 * put.
 */
#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "engine/api.h"
#include "engine/request_bodies.h"
#include "execution/images/pull_image.h"
#include "execution/streams/output_forwarding.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::RegistryAuth;

namespace {

using Done = base::Result<void, ProviderError>;

// One put to "#stdout" per call. The bucket's error is wrapped as ProviderError so callers can
// co_return it directly.
asio::awaitable<Done> write_stdout(const JobBucket& bucket, std::string_view text) {
  auto put = co_await bucket.put("#stdout", text);
  if (!put) co_return ProviderError(put.error());
  co_return Done{};
}

}  // namespace

std::optional<std::string> progress_text(const engine::PullProgress& record) {
  if (record.progress) return *record.progress;
  // A record with neither status nor current numbers gives nothing; an id alone is never shown.
  if (!record.status && !record.current) return std::nullopt;
  auto one_line = [](std::string text) {
    for (char& c : text) {
      // Bytes below 0x20 and DEL become blanks. The cast handles signed char, so UTF-8 bytes above
      // 0x7f are left as they are.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return text;
  };
  std::string text;
  if (record.id && !record.id->empty()) text = one_line(*record.id) + ": ";
  if (record.status) text += one_line(*record.status);
  // Example: status "Downloading", current 32768, total 1068881 gives "Downloading 32768/1068881".
  // Without a total, only the current count is shown.
  if (record.current) {
    if (record.status) text += ' ';
    text += std::to_string(*record.current);
    if (record.total) text += "/" + std::to_string(*record.total);
  }
  return text;
}

std::pair<std::string_view, std::string_view> registry_host_of_image(std::string_view image) {
  auto slash = image.find('/');
  // No slash, or a leading one, means no host: "ubuntu:22.04" gives ("", "ubuntu:22.04").
  if (slash == std::string_view::npos || slash == 0) return {{}, image};
  std::string_view head = image.substr(0, slash);
  // Example: "localhost:5000/app" gives host "localhost:5000". "library/ubuntu" has no host,
  // because "library" has neither "." nor ":".
  if (head == "localhost" || head.find_first_of(".:") != std::string_view::npos) {
    return {head, image.substr(slash + 1)};
  }
  return {{}, image};
}

ImageReference split_image_reference(std::string_view image) {
  auto [host, rest] = registry_host_of_image(image);
  ImageReference ref{std::string(host), std::string(rest), {}, {}, {}};
  // A digest pins the image whatever tag stands before it; the engine takes the digest
  // as `tag` and pulls exactly that manifest.
  std::string_view name = rest;
  std::optional<std::string_view> digest;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    name = rest.substr(0, at);
    digest = rest.substr(at + 1);
  }
  // The colon is looked for only before the "@". For "app:1@sha256:abc" this gives path "app" and
  // tag "sha256:abc". With no colon, substr(0, npos) keeps the whole name as the path.
  auto colon = name.find(':');
  ref.path = std::string(name.substr(0, colon));
  if (digest) {
    ref.tag = std::string(*digest);
  } else {
    ref.tag = colon == std::string_view::npos ? "latest" : std::string(name.substr(colon + 1));
  }
  ref.repository = ref.host.empty() ? ref.path : ref.host + "/" + ref.path;
  return ref;
}

std::string registry_auth_header(const std::optional<RegistryAuth>& auth) {
  engine::AuthConfig config;
  if (auth) {
    // Password and token credentials fill different fields. Without credentials the record keeps
    // its defaults.
    if (const auto* p = std::get_if<RegistryAuth::Password>(&auth->value)) {
      config.username = p->username;
      config.password = p->password;
      config.email = p->email;
      config.server_address = p->server_address;
    } else if (const auto* t = std::get_if<RegistryAuth::Token>(&auth->value)) {
      config.identity_token = t->identity_token;
    }
  }
  return base::base64url_padded(config.to_json());
}

asio::awaitable<Done> pull_image(JobBucket bucket, std::string image,
                                 std::optional<RegistryAuth> registry_auth,
                                 const ExecutionSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  const ImageReference ref = split_image_reference(image);

  // The inspection is given the reference as written, not its split parts.
  auto present = co_await engine::image_inspect(*docker, image);
  if (present) {
    VORN_INFO(kContainerLog, "Using local image (image={}:{})", ref.path, ref.tag);
  } else if (present.error().kind() == engine::EngineError::Kind::Status &&
             present.error().status_code() == 404) {
    VORN_INFO(kContainerLog, "Unable to find image '{}' locally", ref.repository);
    VORN_INFO(kContainerLog, "Pulling image (repo={}, image={}:{})", ref.host, ref.path, ref.tag);
    std::string announce = fmt::format("Pulling image '{}'\n", ref.rest);
    if (auto w = co_await write_stdout(bucket, announce); !w) co_return w.error();
    if (registry_auth) {
      VORN_INFO(kContainerLog, "Registry authentication provided");
    } else {
      VORN_INFO(kContainerLog, "No registry authentication provided");
    }

    // The engine is asked for the repository (host included) and, as "tag", the tag or the digest.
    engine::Query query = {{"fromImage", ref.repository}, {"tag", ref.tag}};
    auto reply = co_await engine::image_create(*docker, std::move(query),
                                               registry_auth_header(registry_auth));
    if (!reply) co_return ProviderError(reply.error());
    engine::JsonRecordReader records(std::move(reply->body));
    while (true) {
      auto record = co_await records.next();
      if (!record) co_return ProviderError(record.error());
      if (!*record) break;
      auto progress = engine::read_pull_progress(**record);
      if (!progress) co_return ProviderError(progress.error());
      if (auto text = progress_text(*progress)) {
        // The leading "\r" lets a terminal overwrite the previous progress line. The "\n" after
        // the loop ends that line.
        std::string line = "\r" + *text;
        if (auto w = co_await write_stdout(bucket, line); !w) co_return w.error();
      }
    }
    if (auto w = co_await write_stdout(bucket, "\n"); !w) co_return w.error();
  } else {
    co_return ProviderError(present.error());
  }

  // Reached from both the local and the pulled path. Every earlier failure returns without end
  // marks.
  auto marked = co_await put_end_marks(bucket, true, true);
  co_return marked;
}

}  // namespace provider::execution

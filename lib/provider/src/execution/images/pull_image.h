// Image pull: an image the engine already has is used as it is; any other is pulled from
// its registry with the command's credentials, its progress written to the job's
// "#stdout".
//
//   auto pulled = co_await pull_image(bucket, image, auth, settings);
//
// Credentials go to the engine for that one pull only, in the X-Registry-Auth header, and
// are never logged or kept.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "engine/replies.h"
#include "execution/job_bucket.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/messages/container.h"

namespace provider::execution {

// (host, rest): the registry host in front of the first "/" when that part is
// "localhost" or has a "." or ":" in it, and the rest behind it; otherwise no host and
// the whole reference.
std::pair<std::string_view, std::string_view> registry_host_of_image(std::string_view image);

// The parts of a reference as the pull uses them.
struct ImageReference {
  std::string host;
  std::string rest;
  // The repository path, and what the engine is asked for as `tag`: the text behind the
  // first ":" ("latest" without one), or for a reference pinned by a digest
  // ("app@sha256:…") the digest, with the path ending before the "@".
  std::string path;
  std::string tag;
  // The path, behind "host/" when there is a host.
  std::string repository;

  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};

ImageReference split_image_reference(std::string_view image);

// The X-Registry-Auth value: the engine's authentication record as JSON
// ("username", "password", "email", "serveraddress" or "identitytoken"; "{}" without
// credentials) in URL-safe base64 with padding.
std::string registry_auth_header(const std::optional<vornlib::messages::RegistryAuth>& auth);

// What a progress record shows in "#stdout" behind its "\r": the engine's own rendering
// of the numbers where it gives one; otherwise the layer's id, the status and the numbers
// it has ("a8a972650229: Downloading 32768/1068881"), each control character of the
// texts a blank, so that the record stays on its line; none for a record with neither a
// status nor numbers.
std::optional<std::string> progress_text(const engine::PullProgress& record);

// The whole pull: the presence test, the pull with its progress in "#stdout", and the end
// marks of "#stdout" and "#stderr" after a success (pulled or not).
boost::asio::awaitable<base::Result<void, ProviderError>> pull_image(
    JobBucket bucket, std::string image,
    std::optional<vornlib::messages::RegistryAuth> registry_auth,
    const ExecutionSettings& settings = {});

}  // namespace provider::execution

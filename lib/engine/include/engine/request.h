// The plain parts of an exchange with the engine: the request the client sends and the
// reply's head and whole body. The client (client.h) and its HTTP layer share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/encoding.h"

namespace engine {

enum class Method : std::uint8_t { Get, Post, Put, Delete };

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::Get;
  // The path after the version prefix ("/containers/json"), with every reference already
  // encoded by `path_segment` or `image_path`.
  std::string path;
  Query query = {};
  Headers headers = {};
  // The body and its type; no body means no Content-Type and no Content-Length.
  std::optional<std::string> body = std::nullopt;
  std::string content_type = "application/json";
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  // The first header of that name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

}  // namespace engine

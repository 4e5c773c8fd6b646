#include "rules.h"

#include <algorithm>

#include "head.h"

namespace vornlib::http {

using head::iequals;

namespace {

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<CheckedUrl, HttpError> checked_url(const std::string& text) {
  auto u = head::url_handle();
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return HttpError{HttpError::Kind::Builder, std::nullopt, curl_url_strerror(rc)};
  }
  std::string scheme = head::url_part(u.get(), CURLUPART_SCHEME);
  std::string normal = head::url_part(u.get(), CURLUPART_URL);
  if (normal.empty()) normal = text;
  if (scheme != "http" && scheme != "https") {
    return HttpError{HttpError::Kind::Builder, normal, "URL scheme is not allowed"};
  }
  return CheckedUrl{normal, !head::url_part(u.get(), CURLUPART_USER).empty()};
}

base::Result<CheckedUrl, HttpError> CheckedUrls::check(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = urls_.find(text); found != urls_.end()) return found->second;
  }
  auto url = checked_url(text);
  if (!url) return url;
  std::lock_guard lock(mutex_);
  // Bucket keys make URLs without end: the table starts afresh rather than grow.
  constexpr std::size_t kMostCheckedUrls = 64;
  if (urls_.size() >= kMostCheckedUrls) urls_.clear();
  urls_.emplace(text, *url);
  return url;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

bool valid_headers(const Headers& headers) {
  return std::all_of(headers.begin(), headers.end(), [](const auto& h) {
    const auto& [name, value] = h;
    return is_token(name) && value.find_first_of("\r\n", 0) == std::string::npos &&
           value.find('\0') == std::string::npos;
  });
}

bool sensitive(Method method, const CheckedUrl& url, const Headers& headers) {
  return method != Method::Get || url.has_user || has_header(headers, "Authorization");
}

curl_slist* header_lines(const Headers& headers, Method method) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // curl sends "Accept: */*" of its own. With a body, it would ask for 100-continue on a
  // large one and label it as a form; a GET has neither.
  if (method != Method::Get) {
    list = curl_slist_append(list, "Expect:");
    if (!has_header(headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  }
  return list;
}

}  // namespace vornlib::http

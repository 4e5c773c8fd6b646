#include "rules.h"

#include <algorithm>
#include <array>

#include "head.h"

namespace vornlib::http {

using head::iequals;

namespace {

// The bytes of a token (RFC 9110): visible ASCII but the separators.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int b = 0x21; b < 0x7f; ++b) table[b] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={}"))
    table[static_cast<unsigned char>(c)] = false;
  return table;
}();

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return kTokenBytes[static_cast<unsigned char>(c)]; });
}

// Without a line break or a NUL.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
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
  // With the flags curl reads the text of CURLOPT_URL with (CURLOPT_PATH_AS_IS set).
  std::shared_ptr<CURLU> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return HttpError{HttpError::Kind::Builder, normal, "out of memory for a request"};
  rc = curl_url_set(handle.get(), CURLUPART_URL, normal.c_str(),
                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return HttpError{HttpError::Kind::Builder, normal, curl_url_strerror(rc)};
  std::string curl_text = head::url_part(handle.get(), CURLUPART_URL);
  return CheckedUrl{normal, std::move(scheme), !head::url_part(u.get(), CURLUPART_USER).empty(),
                    std::move(handle), std::move(curl_text)};
}

base::Result<std::shared_ptr<const CheckedUrl>, HttpError> CheckedUrls::check(
    const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = urls_.find(text); found != urls_.end()) return found->second;
  }
  auto url = checked_url(text);
  if (!url) return url.error();
  auto checked = std::make_shared<const CheckedUrl>(std::move(*url));
  std::lock_guard lock(mutex_);
  // Bucket keys make URLs without end: the table starts afresh rather than grow.
  constexpr std::size_t kMostCheckedUrls = 64;
  if (urls_.size() >= kMostCheckedUrls) urls_.clear();
  urls_.emplace(text, checked);
  return checked;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

bool valid_headers(const Headers& headers) {
  return std::all_of(headers.begin(), headers.end(),
                     [](const auto& h) { return is_token(h.first) && is_field_value(h.second); });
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

/*
 * Parses reply heads line by line as curl passes them, finds header fields, decides which ended
 * head belongs to the reply, and checks redirects and Content-Length values. Each status line
 * starts a new Head, which drops the fields of any informational or redirect head before it. URL
 * work goes through curl's URL API, using parts that are copied out and freed at once.
 * refused_redirect resolves a location the way curl follows it, and then compares scheme and
 * origin.
 */
#include "head.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace vornlib::http::head {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scheme, host and port, the default port written out.
std::string origin_of(CURLU* u) {
  return lower(url_part(u, CURLUPART_SCHEME)) + "://" + lower(url_part(u, CURLUPART_HOST)) + ":" +
         url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// The URL for an error text: without user information, query or fragment, which may
// carry secrets.
std::string shown_url(CURLU* u) {
  // Parts are cleared on a copy so the caller's handle keeps them.
  auto copy = UrlHandle(curl_url_dup(u), &curl_url_cleanup);
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                         CURLUPART_FRAGMENT}) {
    curl_url_set(copy.get(), part, nullptr, 0);
  }
  return url_part(copy.get(), CURLUPART_URL);
}

}  // namespace

UrlHandle url_handle() { return UrlHandle(curl_url(), &curl_url_cleanup); }

std::string url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  // An absent part or an error gives an empty string. Text that curl allocated is released with
  // curl_free after it is copied.
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // ASCII only, as the fields' names are: no locale, and no call per character.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Line take_line(Head& head, std::string_view line) {
  // rfind with position 0 tests only the prefix.
  if (line.rfind("HTTP/", 0) == 0) {
    head.headers.clear();
    // Room for a usual reply's head at once, not grown header by header.
    head.headers.reserve(16);
    std::size_t sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
    // Without a space, or with no digits there, the status is 0.
    head.status =
        sp == std::string_view::npos
            ? 0
            : static_cast<std::uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
    return Line::Status;
  }
  // Trimming removes the line break, so a bare "\r\n" counts as the end.
  if (trim(line).empty()) return Line::End;
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
  }
  return Line::Field;
}

const std::string* field(const Headers& headers, std::string_view name) {
  auto found = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& h) { return iequals(h.first, name); });
  return found == headers.end() ? nullptr : &found->second;
}

const std::string* location(const Head& head) { return field(head.headers, "Location"); }

Ending ending(const Head& head) {
  // A 3xx without a Location, such as 304, counts as the final reply.
  if (head.status / 100 == 1) return Ending::Informational;
  if (head.status / 100 == 3 && location(head) != nullptr) return Ending::Redirect;
  return Ending::Final;
}

std::optional<HttpError> refused_redirect(const std::string& from, std::string_view location,
                                          bool sensitive) {
  auto source = url_handle();
  // A source that does not parse, like a target that does not resolve, is left to curl rather than
  // refused.
  if (curl_url_set(source.get(), CURLUPART_URL, from.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  auto target = UrlHandle(curl_url_dup(source.get()), &curl_url_cleanup);
  // Set on a handle that holds a URL, a relative location is resolved against it; the
  // flags are those curl follows a location with, so both read it alike.
  if (curl_url_set(target.get(), CURLUPART_URL, std::string(location).c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string why;
  // https to http is refused even when the request is not sensitive. The origin check applies only
  // to sensitive requests.
  if (lower(url_part(source.get(), CURLUPART_SCHEME)) == "https" &&
      lower(url_part(target.get(), CURLUPART_SCHEME)) == "http") {
    why = "it leads from https to http";
  } else if (sensitive && origin_of(source.get()) != origin_of(target.get())) {
    why = "it leads to another origin, and the request carries a body or credentials";
  } else {
    return std::nullopt;
  }
  return HttpError{HttpError::Kind::Redirect, shown_url(source.get()),
                   "refused to follow the redirect to " + shown_url(target.get()) + ": " + why};
}

std::optional<std::uint64_t> plain_length(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Only the first Content-Length field is read; a later one is ignored.
    if (!iequals(name, "Content-Length")) continue;
    std::uint64_t length = 0;
    std::string_view text = trim(value);
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), length);
    // " 12 " gives 12. "12abc", "-1" and values beyond 64 bits give none.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

bool announces_more(std::string_view value, std::size_t limit) {
  std::uint64_t announced = 0;
  std::string_view text = trim(value);
  // Unlike plain_length, text after the digits is ignored. With a limit of 50, "100abc" is true,
  // "abc" is false, and a 30-digit number is out of range and so is true.
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), announced);
  return parsed.ec == std::errc::result_out_of_range ||
         (parsed.ec == std::errc() && announced > limit);
}

}  // namespace vornlib::http::head

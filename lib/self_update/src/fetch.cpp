#include "fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/io_error.h"
#include "base/walled.h"

namespace self_update::package {
namespace {

using Bytes = base::Result<std::string, UpdateError>;
using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Bytes read_file(const url::Url& url, const std::string& text,
                const vornlib::messages::Package& package) {
  if (!url.host.empty()) {
    return UpdateError::invalid_url(text, "a file URL must name a local file (no host)");
  }
  const std::string path = url::percent_decode(url.path);
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return wrapped::CStringError{
        fmt::format("nul byte found in provided data at position: {}", nul)};
  }
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) return base::IoError::from_errno(errno, path);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return base::IoError::from_errno(errno, path);
  // Only a regular file has a length to check; a device or a pipe could be read for ever.
  if (!S_ISREG(st.st_mode))
    return base::IoError::other(fmt::format("not a regular file: {}", path));
  if (static_cast<std::uint64_t>(st.st_size) != package.size) {
    return size_mismatch(package.size, fmt::format("{} bytes", st.st_size));
  }
  std::string bytes(package.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::IoError::from_errno(errno, path);
    if (n == 0) return size_mismatch(package.size, fmt::format("{} bytes", done));
    done += static_cast<std::size_t>(n);
  }
  char extra = 0;
  ssize_t n;
  do {
    n = ::read(file.fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::IoError::from_errno(errno, path);
  if (n > 0) return size_mismatch(package.size, "more");
  return bytes;
}

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t limit = 0;
  std::string body;
  bool too_large = false;
  bool head_done = false;
  ReplyHead head;  // the last one
  // The error of a redirect that was not followed.
  std::optional<UpdateError> refused;
  Clock::time_point start;
  Clock::time_point last_byte;
  curl_off_t last_now = 0;
  const DownloadSettings* settings = nullptr;
  enum class Stop { None, HeadTimeout, IdleTimeout } stop = Stop::None;
  // What a callback threw; curl was told to stop instead.
  std::exception_ptr failure;
};

// A write or header callback's failure code.
constexpr std::size_t kWriteFailed = CURL_WRITEFUNC_ERROR;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return base::walled(t.failure, kWriteFailed, [&] {
    base::fault_point::pass("update download body");
    const std::size_t n = size * count;
    if (t.body.size() + n > t.limit) {
      t.too_large = true;
      return std::size_t{0};
    }
    t.body.append(data, n);
    return n;
  });
}

UpdateError http_error(std::string_view kind, const std::string& url, std::string_view cause) {
  std::string text = fmt::format("{} for url ({})", kind, url);
  if (!cause.empty()) text += fmt::format(": {}", cause);
  return wrapped::HttpRequestError{std::move(text)};
}

// The address for an error text: no user information, query or fragment, which may carry
// secrets.
std::string shown(url::Url u) {
  u.query.reset();
  return u.request_form();
}

}  // namespace

// The download carries no body and no credentials (the request form drops a URL's user
// information), so a redirect may lead to another origin, as to a mirror; never from
// https to http, where the package could be swapped on the way.
std::optional<UpdateError> refused_redirect(std::string_view current, std::string_view location) {
  auto from = url::parse(current);
  if (!from || from->scheme != "https") return std::nullopt;
  // The location's own scheme, read as curl reads it (which also takes locations our
  // parser refuses, blanks in them say); a relative location keeps the scheme.
  const auto colon = location.find(':');
  if (colon == std::string_view::npos || colon != 4 ||
      strncasecmp(location.data(), "http", 4) != 0) {
    return std::nullopt;
  }
  auto to = url::parse(location);
  const std::string target = to ? shown(*to) : url::redacted(location);
  return http_error(
      "error following redirect", shown(*from),
      fmt::format("refused to follow the redirect to {}: it leads from https to http", target));
}

HeadLine take_head_line(ReplyHead& head, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head.reason.clear();
    head.location.reset();
    head.status = 0;
    // "HTTP/1.1 404 Not Found": the reason follows the second blank.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (first != std::string_view::npos) {
      head.status = std::atol(std::string(line.substr(first + 1, 3)).c_str());
    }
    if (second != std::string_view::npos) {
      std::string_view reason = line.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
        reason.remove_suffix(1);
      }
      head.reason = std::string(reason);
    }
    return HeadLine::Status;
  }
  if (line == "\r\n" || line == "\n") return HeadLine::End;
  if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0 && !head.location) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    head.location = std::string(value);
  }
  return HeadLine::Field;
}

namespace {

std::size_t read_header(Transfer& t, std::string_view line);

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return base::walled(t.failure, kWriteFailed, [&] {
    base::fault_point::pass("update download header");
    return read_header(t, std::string_view(data, size * count));
  });
}

// The header callback's work; returns what curl is to be told.
std::size_t read_header(Transfer& t, std::string_view line) {
  switch (take_head_line(t.head, line)) {
    case HeadLine::Status:
      t.head_done = false;
      break;
    case HeadLine::End:
      if (t.head.status / 100 == 3 && t.head.location) {
        char* current = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
        t.refused = refused_redirect(current ? current : "", *t.head.location);
        // Stops the transfer before curl follows (a short count is a write error).
        if (t.refused) return 0;
      }
      t.head_done = true;
      t.last_byte = Clock::now();
      break;
    case HeadLine::Field:
      break;
  }
  return line.size();
}

int check_progress(Transfer& t, curl_off_t now);

int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return base::walled(t.failure, 1, [&] {
    base::fault_point::pass("update download progress");
    return check_progress(t, now);
  });
}

// Whether the transfer has gone quiet for too long (1 stops it).
int check_progress(Transfer& t, curl_off_t now) {
  const auto clock = Clock::now();
  if (!t.head_done) {
    // Redirects count: the head the caller waits for is the final one.
    if (clock - t.start > t.settings->head_timeout) {
      t.stop = Transfer::Stop::HeadTimeout;
      return 1;
    }
    return 0;
  }
  if (now != t.last_now) {
    t.last_now = now;
    t.last_byte = clock;
  } else if (clock - t.last_byte > t.settings->idle_timeout) {
    t.stop = Transfer::Stop::IdleTimeout;
    return 1;
  }
  return 0;
}

void ignore_sigpipe() {
  // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE to us; a peer closing a TLS connection
  // must not end the process.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// The download's connection is opened close-on-exec, as every descriptor of the agent, so
// that no program started meanwhile keeps it open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Bytes http_get(const url::Url& url, const std::string& text,
               const vornlib::messages::Package& package, const DownloadSettings& settings) {
  if (url.scheme != "http" && url.scheme != "https") {
    return http_error("builder error", text, "URL scheme is not allowed");
  }
  ignore_sigpipe();
  const std::string target = url.request_form();
  CURL* e = curl_easy_init();
  if (!e) return http_error("builder error", text, "cannot make a transfer");
  struct Cleanup {
    CURL* e;
    ~Cleanup() { curl_easy_cleanup(e); }
  } cleanup{e};

  Transfer t;
  t.easy = e;
  t.limit = package.size;
  t.settings = &settings;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.head_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(package.size));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_blob ca{};
  if (settings.ca_pem) {
    ca.data = const_cast<char*>(settings.ca_pem->data());
    ca.len = settings.ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }

  t.start = t.last_byte = Clock::now();
  const CURLcode rc = curl_easy_perform(e);
  if (t.failure) {
    return http_error(t.head_done ? "request or response body error" : "error sending request",
                      text, base::exception_text(t.failure));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Before the size: curl measures an error reply's announced length against the limit
  // too, and such a reply is no archive at all.
  const bool failed_status = status < 200 || status > 299;
  if (rc == CURLE_HTTP_RETURNED_ERROR ||
      ((rc == CURLE_OK || rc == CURLE_FILESIZE_EXCEEDED) && failed_status)) {
    const char* kind = status >= 500   ? "server error"
                       : status >= 400 ? "client error"
                       : status >= 300 ? "redirection"
                                       : "informational";
    const std::string code = t.head.reason.empty() ? std::to_string(status)
                                                   : fmt::format("{} {}", status, t.head.reason);
    return wrapped::HttpRequestError{
        fmt::format("HTTP status {} ({}) for url ({})", kind, code, text)};
  }
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && t.too_large)) {
    return size_mismatch(package.size, "more");
  }
  if (t.refused) return std::move(*t.refused);
  if (rc == CURLE_OK) return std::move(t.body);
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.stop != Transfer::Stop::None;
  const std::string cause = timed_out       ? std::string("operation timed out")
                            : error_text[0] ? std::string(error_text)
                                            : std::string(curl_easy_strerror(rc));
  // Also a location curl cannot read, which it finds only once the head is in.
  const bool redirecting = t.head_done && t.head.status / 100 == 3 && t.head.location;
  if (rc == CURLE_TOO_MANY_REDIRECTS || redirecting) {
    return http_error("error following redirect", text, cause);
  }
  if (t.head_done) return http_error("request or response body error", text, cause);
  return http_error("error sending request", text, cause);
}

}  // namespace

UpdateError size_mismatch(std::uint64_t expected, std::string found) {
  return UpdateError::manifest_error(
      fmt::format("size mismatch: the package says {} bytes, the archive has {}", expected, found));
}

Bytes fetch(const url::Url& url, const std::string& text, const vornlib::messages::Package& package,
            const DownloadSettings& settings) {
  if (url.scheme == "file") return read_file(url, text, package);
  return http_get(url, text, package, settings);
}

}  // namespace self_update::package

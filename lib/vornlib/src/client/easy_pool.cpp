#include "easy_pool.h"

#include <sys/socket.h>

#include "transfer.h"

namespace vornlib::http {

namespace {

// Connections are opened close-on-exec, so that a program the agent starts (the secret
// store's helper, the opener) never holds one open after the agent has let it go.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool one_proxy(const Proxies& proxies) {
  return proxies.for_scheme("http") == proxies.for_scheme("https");
}

EasyPool::~EasyPool() {
  for (CURL* easy : spare_) curl_easy_cleanup(easy);
}

CURL* EasyPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      CURL* easy = spare_.back();
      spare_.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  // What every request of this client has alike is set once per handle, and stays while
  // the handle goes from request to request.
  const Settings& s = settings_;
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket_);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, close_data_);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_interval.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(s.pool_idle.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_pem) {
    curl_blob blob{const_cast<char*>(s.ca_pem->data()), s.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  // curl copies the texts. Set, they keep it from reading the environment for each
  // request; the empty texts are no proxy and no host without one.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, s.proxies.no_proxy.c_str());
  if (one_proxy(s.proxies)) {
    curl_easy_setopt(easy, CURLOPT_PROXY, s.proxies.for_scheme("http").c_str());
  }
  // A tunnel's CONNECT reply is the proxy's, not the server's: without this curl hands its
  // head to on_header, which would take it for the reply's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return easy;
}

void EasyPool::give_back(CURL* easy, const Outgoing& sent) {
  // What the request set of its own goes back to what a new handle has, so nothing of
  // it reaches the next request; the options every request has alike stay (a reset and
  // setting them anew cost more than the rest of a request), and so do the pointers
  // into its transfer that every request sets anew (aim, in http.cpp) but the error
  // buffer, which nothing may write into once its transfer is gone. Its connections
  // stay with the multi handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (sent.method != Method::Get) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    // After the body: setting one makes the handle's method POST, and a handle given
    // back is a GET, as a new one is.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (sent.at_most_once) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  {
    std::lock_guard lock(mutex_);
    // As many as requests run at once in an idle agent, with room to spare.
    constexpr std::size_t kMostSpareEasies = 8;
    if (spare_.size() < kMostSpareEasies) {
      spare_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace vornlib::http

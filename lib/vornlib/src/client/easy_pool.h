// Easy handles of ended transfers, reset to their defaults, for the next requests: making
// one anew costs more than the rest of building a request. One pool per client, used from
// any thread.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include "vornlib/http.h"

namespace vornlib::http {

// Whether requests of both schemes go through the same proxy (or none), which a handle
// then has from the start; otherwise each request sets its own.
bool one_proxy(const Proxies& proxies);

class EasyPool {
 public:
  // `settings` outlives the pool; every handle closes its sockets with `close_socket`,
  // called with `close_data`.
  EasyPool(const Settings& settings, curl_closesocket_callback close_socket, void* close_data)
      : settings_(settings), close_socket_(close_socket), close_data_(close_data) {}
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();

  // A handle for a GET with what every request of the client has alike, or null when
  // curl cannot make one.
  CURL* take();
  // Takes back the handle of an ended transfer, which is in no multi handle, and what
  // the transfer sent.
  void give_back(CURL* easy, const Outgoing& sent);

 private:
  const Settings& settings_;
  curl_closesocket_callback close_socket_;
  void* close_data_;
  std::mutex mutex_;
  std::vector<CURL*> spare_;
};

}  // namespace vornlib::http

// Easy handles of ended transfers, reset to their defaults, for the next requests: making
// one anew costs more than the rest of building a request. One pool per client, used from
// any thread.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include "vornlib/http.h"

namespace vornlib::http {

class EasyPool {
 public:
  // `settings` outlives the pool.
  explicit EasyPool(const Settings& settings) : settings_(settings) {}
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();

  // A handle for a GET with what every request of the client has alike, or null when
  // curl cannot make one.
  CURL* take();
  // Takes back the handle of an ended transfer, which is in no multi handle.
  void give_back(CURL* easy);

 private:
  const Settings& settings_;
  std::mutex mutex_;
  std::vector<CURL*> spare_;
};

}  // namespace vornlib::http

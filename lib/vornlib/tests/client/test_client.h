// A test's run time and client settings with short time-outs.
#pragma once

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "test_support/run.h"
#include "vornlib/http.h"

namespace vornlib::test_client {

class ClientFixture : public ::testing::Test {
 protected:
  // Time-outs short enough for tests, long enough for a loaded sanitizer build.
  static http::Settings fast_settings() {
    http::Settings s;
    s.connect_timeout = std::chrono::seconds(5);
    s.idle_timeout = std::chrono::seconds(5);
    return s;
  }

  // Time-outs for the tests that wait for them to expire.
  static http::Settings short_timeouts() {
    http::Settings s;
    s.connect_timeout = std::chrono::milliseconds(300);
    s.idle_timeout = std::chrono::milliseconds(300);
    return s;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test_support::run(io, std::move(task));
  }

  boost::asio::io_context io;
};

}  // namespace vornlib::test_client

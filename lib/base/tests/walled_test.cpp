/*
 * Tests base::walled, which runs a callback and returns a given failure code instead of letting an
 * exception out, keeping the first exception in an exception_ptr. It also covers walled_void,
 * which passes the exception's text to a reporter, and base::fault_point, whose Armed guard makes
 * pass(name) throw std::bad_alloc once, after the named point has been passed the given number of
 * times, from any thread.
 */
#include "base/walled.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::fault_point::Armed;
using base::fault_point::pass;

// The library's failure code comes back instead of the exception, and the first
// exception is kept: a second callback failing after it follows from the first.
TEST(Walled, GivesTheFailureCodeAndKeepsTheFirstException) {
  std::exception_ptr failure;
  EXPECT_EQ(base::walled(failure, -1, [] { return 7; }), 7);
  EXPECT_FALSE(failure);
  EXPECT_EQ(base::walled(failure, -1, []() -> int { throw std::runtime_error("the first"); }), -1);
  // The second failure still returns -1 but does not replace the stored "the first".
  EXPECT_EQ(base::walled(failure, -1, []() -> int { throw 42; }), -1);
  EXPECT_EQ(base::exception_text(failure), "the first");

  std::exception_ptr other;
  // An exception that is not a std::exception has the text "unknown exception".
  base::walled(other, 0, []() -> int { throw 42; });
  EXPECT_EQ(base::exception_text(other), "unknown exception");

  std::vector<std::string> reports;
  base::walled_void([] { throw std::bad_alloc(); },
                    [&](const std::string& text) { reports.push_back(text); });
  // A report that fails itself is swallowed too.
  base::walled_void([] { throw std::bad_alloc(); },
                    [](const std::string&) { throw std::runtime_error("no log"); });
  base::walled_void([] {}, [&](const std::string& text) { reports.push_back(text); });
  // A single report: the callback that did not throw reports nothing, and the reporter that threw
  // let nothing escape.
  EXPECT_EQ(reports, std::vector<std::string>{"std::bad_alloc"});
}

TEST(FaultPoint, ThrowsAtTheNamedPassOnceAndOnlyWhileArmed) {
  EXPECT_NO_THROW(pass("header"));
  {
    // With a count of 2, the first two "header" passes go through and the third throws. "body"
    // passes are not counted, so four header passes give passes() 4.
    Armed armed("header", 2);
    EXPECT_NO_THROW(pass("body"));
    EXPECT_NO_THROW(pass("header"));
    EXPECT_NO_THROW(pass("header"));
    EXPECT_FALSE(armed.fired());
    EXPECT_THROW(pass("header"), std::bad_alloc);
    EXPECT_TRUE(armed.fired());
    EXPECT_NO_THROW(pass("header"));
    EXPECT_EQ(armed.passes(), 4u);
  }
  EXPECT_NO_THROW(pass("header"));

  // Passes from other threads count alike.
  Armed armed("header", 50);
  std::vector<std::thread> threads;
  std::atomic<int> thrown{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        try {
          pass("header");
        } catch (const std::bad_alloc&) {
          ++thrown;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(armed.passes(), 400u);
}

}  // namespace

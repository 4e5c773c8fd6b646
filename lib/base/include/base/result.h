// Results of operations that can fail: a value or the library's error enumeration.
//
// Every error type E used here provides, next to its type, a free function
//   [[noreturn]] void throw_exception_from_error(const E& e, const boost::source_location&);
// so that `.value()` on a failed result throws instead of failing to compile. Exceptions
// never cross a library boundary: callers test the result.
#pragma once

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>

namespace base {

// boost::system::result with one thing added: a call that drops it is a warning (an error
// in our builds), because a failure nobody looked at is a failure reported as success.
// Where dropping one is right, `(void)` it with a comment that says why. Everything else
// is the base class's own: constructors, conversions between results of convertible
// types, `.value()` through the error's `throw_exception_from_error`. g++ 12 does not warn
// on a `co_await` whose result is dropped; clang does, and CI builds every target with it.
template <class T, class E>
class [[nodiscard]] Result : public boost::system::result<T, E> {
 public:
  using boost::system::result<T, E>::result;
};

// What `.value()` throws for our error types: the error's display text.
class ResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace base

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

template <class T, class E>
using Result = boost::system::result<T, E>;

// What `.value()` throws for our error types: the error's display text.
class ResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace base

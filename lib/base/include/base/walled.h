// Callbacks that C code calls into (libcurl, GLib, a parser's hooks) must never let an
// exception unwind through the caller's frames: those may have no unwind tables, which
// ends the process, and when they have, the library's state is left half-changed (a
// transfer mid-way, a handle and its TLS state leaked, a signal emission never ended).
//
//   std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
//     auto& t = *static_cast<Transfer*>(user);
//     return base::walled(t.callback_failure, std::size_t{CURL_WRITEFUNC_ERROR}, [&] {
//       base::fault_point::pass("body");
//       ...
//       return size * n;
//     });
//   }
//
// The library sees its failure code and ends the operation; once it has returned, the
// operation turns the kept exception into its own error (exception_text gives its text).
//
// Fault points are the test seam of such callbacks: a test arms one by name, and the
// callback that passes it throws std::bad_alloc there, as an allocation failing at that
// place would. Nothing arms one outside tests; an unarmed pass costs one atomic load.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace base {

// Runs `body` and returns its value; when it throws, keeps the exception in `failure`
// (the first one: later ones follow from it) and returns `failure_code`.
template <class R, class Body>
R walled(std::exception_ptr& failure, R failure_code, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  return failure_code;
}

// For callbacks that return nothing and have no operation to fail: the exception's text
// goes to `report`, whose own failure is swallowed (it is usually a log line).
template <class Body, class Report>
void walled_void(Body&& body, Report&& report) noexcept;

// The text of a kept exception: its what(), or "unknown exception" for one that is no
// std::exception.
std::string exception_text(const std::exception_ptr& failure);

namespace fault_point {

// Throws std::bad_alloc when a test armed `name` and this is the pass it named.
void pass(const char* name);

// Arms the point `name` while it lives: its `nth` pass (from 0, counted from now) throws,
// once. One point is armed at a time; passes come from any thread.
class Armed {
 public:
  explicit Armed(std::string name, std::size_t nth = 0);
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

  // Whether the point has thrown.
  bool fired() const;
  // How often the point was passed since it was armed.
  std::size_t passes() const;
};

}  // namespace fault_point

template <class Body, class Report>
void walled_void(Body&& body, Report&& report) noexcept {
  std::exception_ptr failure;
  walled(failure, 0, [&] {
    std::forward<Body>(body)();
    return 0;
  });
  if (!failure) return;
  try {
    std::forward<Report>(report)(exception_text(failure));
  } catch (...) {
  }
}

}  // namespace base

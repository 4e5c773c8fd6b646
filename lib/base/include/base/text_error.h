// An error of another facility kept as its text alone: for cases whose facility is not
// part of this build, or whose own error type has not been written yet. The display form
// is the text; the debug form is the text in the quoted form.
#pragma once

#include <boost/assert/source_location.hpp>

#include <string>

#include "base/debug.h"
#include "base/result.h"

namespace base {

// `Tag` only keeps the types of different facilities apart.
template <class Tag>
struct TextError {
  std::string text;

  std::string display() const { return text; }
  void debug_fmt(DebugFormatter& f) const { f.value(text); }
  friend bool operator==(const TextError&, const TextError&) = default;
};

template <class Tag>
[[noreturn]] void throw_exception_from_error(const TextError<Tag>& e,
                                             const boost::source_location&) {
  throw ResultError(e.text);
}

}  // namespace base

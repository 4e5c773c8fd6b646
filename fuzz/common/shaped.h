// Pieces of text that targets with a structured input write from what the input picks:
// text without line breaks, runs of blanks and tabs, line breaks of either form, and a
// word in any letter case.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

// At most `most` bytes of the input with every line break made "_"; with `bare`, also
// without blanks and tabs at either end.
inline std::string text_line(FuzzedDataProvider& in, std::size_t most, bool bare = false) {
  std::string out = in.ConsumeRandomLengthString(most);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = '_';
  }
  if (bare) {
    while (!out.empty() && (out.front() == ' ' || out.front() == '\t')) out.erase(0, 1);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  }
  return out;
}

// Up to three blanks and tabs.
inline std::string blanks(FuzzedDataProvider& in) {
  std::string out;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) out += in.ConsumeBool() ? ' ' : '\t';
  return out;
}

inline std::string line_break(FuzzedDataProvider& in) { return in.ConsumeBool() ? "\r\n" : "\n"; }

// `word` with each lower-case letter in the case the input picks.
inline std::string any_case(FuzzedDataProvider& in, std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && in.ConsumeBool()) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One of `choices`.
template <class T, std::size_t N>
const T& pick(FuzzedDataProvider& in, const T (&choices)[N]) {
  return choices[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

}  // namespace fuzz

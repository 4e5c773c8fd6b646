// Byte strings on the edges of well-formed UTF-8 (RFC 3629), for every check of UTF-8
// text to be held against: overlong forms, encoded surrogates, values above U+10FFFF,
// sequences cut off, and stray or missing continuation bytes. Header-only data.
#pragma once

#include <string_view>

namespace test_support {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  bool valid;
};

inline constexpr Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ascii", "plain text", true},
    {"two bytes", "caf\xC3\xA9", true},
    {"three bytes", "\xE2\x82\xAC", true},
    {"four bytes", "\xF0\x9F\x98\x80", true},
    {"smallest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", true},
    {"largest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true},
    {"overlong two bytes (C0)", "\xC0\xAF", false},
    {"overlong two bytes (C1)", "\xC1\xBF", false},
    {"overlong three bytes", "\xE0\x9F\xBF", false},
    {"overlong three bytes of nul", "\xE0\x80\x80", false},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
    {"first surrogate", "\xED\xA0\x80", false},
    {"last surrogate", "\xED\xBF\xBF", false},
    {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"lead F5", "\xF5\x80\x80\x80", false},
    {"lead F8 (five bytes)", "\xF8\x88\x80\x80\x80", false},
    {"lead FF", "\xFF", false},
    {"cut off after one of two", "\xC3", false},
    {"cut off after two of three", "\xE2\x82", false},
    {"cut off after three of four", "\xF0\x9F\x98", false},
    {"cut off before more text", "\xE2\x82 and more", false},
    {"stray continuation", "\x80", false},
    {"continuation after a whole character", "\xC3\xA9\xA9", false},
    {"ascii where a continuation belongs", "\xC3\x41", false},
    {"lead where a continuation belongs", "\xE2\xC3\xA9", false},
};

}  // namespace test_support

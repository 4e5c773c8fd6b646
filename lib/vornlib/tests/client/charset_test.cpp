/*
 * Checks how reply bodies become UTF-8 text. An encoding label is trimmed, matched without regard
 * to case against a table of encoding names, and the charset parameter is taken from a
 * Content-Type only when the whole value parses. A body is decoded by its byte-order mark first,
 * then by its declared charset, and otherwise as UTF-8, with replacement characters standing in
 * for malformed input. The last test runs decode over a shared table of well-formed and malformed
 * UTF-8 cases.
 */
#include "client/charset.h"

#include <gtest/gtest.h>

#include "test_support/utf8_cases.h"

namespace vornlib::client::charset {
namespace {

// Surrounding whitespace is trimmed and case is ignored. Several legacy labels fold into one
// encoding: iso-8859-1 and us-ascii both give windows-1252. A label absent from the table gives
// nullopt rather than a fallback, including near misses such as "latin-1" and the empty label.
TEST(Charset, LabelsResolveThroughTheTable) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {" \tLatin1\n", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ISO-8859-9", "windows-1254"},
      {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"sjis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"koi8-ru", "KOI8-U"},
      {"x-user-defined", "x-user-defined"},
      {"utf-7", std::nullopt},
      {"latin-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

// The parameter name matches in any case and may follow other parameters, and a quoted value loses
// its quotes. A value that does not parse as type/subtype with well-formed parameters gives
// nullopt, as does a value with a control byte or a byte outside ASCII.
TEST(Charset, CharsetParameterOfAMediaType) {
  struct Case {
    std::string_view value;
    std::optional<std::string> charset;
  };
  const Case cases[] = {
      {"text/plain; charset=windows-1252", "windows-1252"},
      {"text/plain;charset=\"utf-16\"", "utf-16"},
      {"text/html; q=1; CHARSET=koi8-r", "koi8-r"},
      {"application/json", std::nullopt},
      {"text/plain; charset", std::nullopt},             // not a media type
      {"charset=latin1", std::nullopt},                  // no type/subtype
      {"text/plain; charset=\"latin1", std::nullopt},    // unterminated quote
      {"text/plain; charset=latin1\x01", std::nullopt},  // not visible text
      {"text/plain; charset=caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(charset_parameter(c.value), c.charset) << c.value;
}

// Cases traced in order: a byte-order mark decides the encoding and is dropped, even against a
// declared charset that disagrees; otherwise the declared label, resolved through the table, is
// used; with no Content-Type or an unknown label the body is read as UTF-8. Malformed input never
// fails but yields replacement characters, and the "replacement" encoding turns any non-empty body
// into a single one.
TEST(Charset, BodiesDecodeWithMarksAndReplacements) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string_view> content_type;
    std::string text;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"plain utf-8", "caf\xc3\xa9", std::nullopt, "caf\xc3\xa9"},
      {"utf-8 mark dropped", "\xEF\xBB\xBF{}", "text/plain; charset=windows-1252", "{}"},
      {"two mark bytes are no mark", "\xEF\xBB", std::nullopt, "\xEF\xBF\xBD"},
      {"windows-1252", "caf\xE9 \x80\x81", "text/plain; charset=windows-1252",
       "caf\xc3\xa9 \xE2\x82\xAC\xC2\x81"},
      {"latin1 means windows-1252", "\x93hi\x94", "text/plain; charset=latin1",
       "\xE2\x80\x9Chi\xE2\x80\x9D"},
      {"unknown label is utf-8",
       "a\xFF"
       "b",
       "text/plain; charset=utf-7",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "a\xE2\x82", std::nullopt, "a\xEF\xBF\xBD"},
      {"surrogate bytes", "\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-16le mark",
       "\xFF\xFE"
       "h\0i\0"s,
       std::nullopt, "hi"},
      {"utf-16be mark wins", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-8", "hi"},
      {"utf-16 odd byte", "h\0i"s, "text/plain; charset=utf-16le", "h\xEF\xBF\xBD"},
      {"utf-16 lone surrogate",
       "\x00\xD8"
       "a\0"s,
       "text/plain; charset=utf-16",
       "\xEF\xBF\xBD"
       "a"},
      {"koi8-r via iconv", "\xC1", "text/plain; charset=koi8-r", "\xD0\xB0"},
      {"iso-8859-2", "\xB1", "text/plain; charset=iso-8859-2", "\xC4\x85"},
      {"replacement", "abc", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      {"x-user-defined", "a\x80", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80"},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_reply_text(c.body, c.content_type), c.text) << c.name;
  }
}

// Well-formed text passes as it is; anything else has a replacement in it.
TEST(Charset, Utf8BodiesPassWhenWellFormed) {
  // Equality with the input is the whole check: a malformed case must come out different, which
  // the replacement characters ensure.
  for (const auto& c : test_support::kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes, "UTF-8") == c.bytes, c.valid);
  }
}

}  // namespace
}  // namespace vornlib::client::charset

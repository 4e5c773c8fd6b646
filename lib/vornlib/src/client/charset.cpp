/*
 * Turns a reply body into UTF-8 text using the WHATWG Encoding Standard's labels and decoders.
 * decode_reply_text takes the charset parameter from a Content-Type value and maps it through the
 * label table to an encoding name. decode then picks a decoder: a byte-order mark overrides the
 * label; UTF-8, UTF-16, windows-1252, x-user-defined and replacement are decoded here; and the
 * other listed encodings go to the C library's iconv under the name in kIconvNames. Undecodable
 * input becomes U+FFFD rather than an error, and a missing or unknown charset falls back to UTF-8.
 */
#include "client/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace vornlib::client::charset {

namespace {

// One row of a lookup table: a key and the name it maps to.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The label table of the WHATWG Encoding Standard.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// Encodings decoded by the C library's iconv, with the name it knows them by.
constexpr Label kIconvNames[] = {
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "MACINTOSH"},
    {"windows-874", "CP874"},
    {"windows-1250", "CP1250"},
    {"windows-1251", "CP1251"},
    {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},
    {"windows-1255", "CP1255"},
    {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},
    {"windows-1258", "CP1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"GBK", "GB18030"},
    {"gb18030", "GB18030"},
    {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "CP932"},
    {"EUC-KR", "CP949"},
};

// windows-1252 bytes 0x80 to 0x9F; the rest is Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Emitted once for each byte run the decoders cannot read.
constexpr char32_t kReplacement = 0xFFFD;

// Writes a code point as 1 to 4 bytes according to its range, with no check for surrogates or
// values above U+10FFFF; U+20AC, being below 0x10000, becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Only A to Z change, so label matching does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The Encoding Standard's ASCII whitespace; vertical tab is not part of it.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The UTF-8 decoder of the Encoding Standard: each maximal invalid subpart becomes one
// U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // Each lead byte sets how many continuation bytes follow and narrows the first one's range: E0
    // needs A0 to BF (no overlongs), ED needs 80 to 9F (no surrogates), F0 needs 90 to BF and F4
    // needs 80 to 8F (nothing above U+10FFFF).
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
      need = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
      need = 3;
      cp = b & 0x07;
    } else {
      // Bytes 80 to C1 and F5 to FF can never start a sequence, and each one becomes its own
      // U+FFFD.
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) {
        ok = false;
        break;
      }
      // After the first continuation byte the allowed range widens back to 80 to BF.
      lower = 0x80;
      upper = 0xBF;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      // A valid sequence is copied through byte for byte.
      out.append(in.substr(i, j - i));
    } else {
      append_utf8(out, kReplacement);
    }
    // On failure j stops at the offending byte, which is not consumed and is read again as a
    // possible lead: E2 28 gives U+FFFD and then '('.
    i = j;
  }
  return out;
}

// Reads two bytes per unit in the given order and pairs each high surrogate with a following low
// one.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  std::optional<char16_t> lead;
  std::size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    auto a = static_cast<unsigned char>(in[i]);
    auto b = static_cast<unsigned char>(in[i + 1]);
    auto unit = static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out,
                    0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // A high surrogate with no low one after it becomes U+FFFD, and the current unit is then
      // handled on its own below rather than dropped.
      append_utf8(out, kReplacement);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A pending high surrogate or an odd trailing byte adds one U+FFFD; both together still add only
  // one.
  if (lead || i < in.size()) append_utf8(out, kReplacement);
  return out;
}

std::string decode_iconv(std::string_view in, const char* name) {
  iconv_t cd = iconv_open("UTF-8", name);
  // If iconv cannot open this conversion, the body is read as UTF-8 instead of failing.
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(in);
  std::string out;
  std::array<char, 4096> buffer;
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buffer.data();
    std::size_t room = buffer.size();
    // Each call writes into the 4096-byte buffer, and whatever it wrote is appended before the
    // reason it stopped is checked.
    std::size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer filled, so the loop goes round again with a fresh buffer from
    // where iconv left off.
    if (errno == E2BIG) continue;
    // A byte that does not decode: one U+FFFD, then carry on after it. An incomplete
    // sequence at the end is one U+FFFD too.
    append_utf8(out, kReplacement);
    // EINVAL means the input ends mid-sequence, so the rest is dropped after the single U+FFFD.
    if (errno == EINVAL) break;
    // For any other error only the first offending byte is skipped, and the reset call below
    // clears the conversion state so decoding resumes at the next byte.
    ++src;
    --left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush the shift state (ISO-2022-JP).
  char* dst = buffer.data();
  std::size_t room = buffer.size();
  iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
  iconv_close(cd);
  return out;
}

// HTTP token characters: visible ASCII other than the listed separators, so space, tab and control
// characters end a token.
bool is_token_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

// Trims ASCII whitespace, lowercases, then scans the table in order: " ISO-8859-1 " yields
// "windows-1252", and an unknown label yields nullopt.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  std::string lower;
  for (char c : label) lower += ascii_lower(c);
  for (const auto& entry : kLabels) {
    if (entry.label == lower) return entry.encoding;
  }
  return std::nullopt;
}

// Parses a media type such as text/plain; charset="utf-8" and returns the first charset value. A
// byte other than tab or printable ASCII rejects the whole value, as do a missing type or subtype,
// a parameter without '=', or an unclosed quote.
std::optional<std::string> charset_parameter(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) return std::nullopt;
  }
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < value.size() && is_token_char(value[i])) ++i;
    return value.substr(start, i - start);
  };
  skip_space();
  // Type and subtype must be tokens joined directly by '/', with no space around it.
  if (token().empty() || i >= value.size() || value[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_space();
    // A trailing ';' or trailing whitespace is accepted, because the loop ends once input runs out
    // after either one.
    if (i == value.size()) break;
    if (value[i] != ';') return std::nullopt;
    ++i;
    skip_space();
    if (i == value.size()) break;
    std::string_view name = token();
    // No whitespace is allowed around '=', so "charset = utf-8" is rejected.
    if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
    ++i;
    std::string param;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character literally, so a quoted a\"b yields a"b.
        if (c == '\\' && i < value.size()) c = value[i++];
        param += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::string_view v = token();
      if (v.empty()) return std::nullopt;
      param = std::string(v);
    }
    std::string lower;
    for (char c : name) lower += ascii_lower(c);
    // Names compare case-insensitively, and only the first charset is kept; later parameters are
    // still parsed and can still make the whole value fail.
    if (lower == "charset" && !charset) charset = std::move(param);
  }
  return charset;
}

std::string decode(std::string_view body, std::string_view encoding) {
  // A byte-order mark overrides the given encoding and is stripped; the three-byte UTF-8 mark is
  // checked first.
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
    return decode_utf8(body.substr(3));
  }
  if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE") {
    return decode_utf16(body.substr(2), false);
  }
  if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF") {
    return decode_utf16(body.substr(2), true);
  }
  if (encoding == "UTF-8") return decode_utf8(body);
  if (encoding == "UTF-16LE") return decode_utf16(body, false);
  if (encoding == "UTF-16BE") return decode_utf16(body, true);
  // The replacement encoding turns any non-empty body into a single U+FFFD.
  if (encoding == "replacement") return body.empty() ? std::string() : "\xEF\xBF\xBD";
  // windows-1252 maps bytes 80 to 9F through kWindows1252High and A0 to FF to the same code point;
  // x-user-defined maps a high byte b to U+F780 + b - 0x80, so 0x80 gives U+F780 and 0xFF gives
  // U+F7FF.
  if (encoding == "windows-1252" || encoding == "x-user-defined") {
    std::string out;
    for (char c : body) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else if (encoding == "x-user-defined") {
        append_utf8(out, 0xF780 + b - 0x80);
      } else if (b < 0xA0) {
        append_utf8(out, kWindows1252High[b - 0x80]);
      } else {
        append_utf8(out, b);
      }
    }
    return out;
  }
  // Other names are looked up in kIconvNames, and a name found in neither table decodes as UTF-8.
  for (const auto& entry : kIconvNames) {
    // The name is copied into a std::string because iconv_open needs a NUL-terminated string and a
    // string_view does not carry one.
    if (entry.label == encoding) return decode_iconv(body, std::string(entry.encoding).c_str());
  }
  return decode_utf8(body);
}

std::string decode_reply_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A missing or unparsable Content-Type, a missing charset or an unknown label all leave UTF-8,
  // though a byte-order mark still wins inside decode.
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto charset = charset_parameter(*content_type)) {
      if (auto e = encoding_for_label(*charset)) encoding = *e;
    }
  }
  return decode(body, encoding);
}

}  // namespace vornlib::client::charset

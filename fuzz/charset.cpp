// The decoding of error replies on any bytes: the text up to the first line break is the
// Content-Type value (none when the input has no line break), the rest the body. The
// decoded text is valid UTF-8, whatever the charset named, and a body decoded by each
// encoding the label table knows is valid UTF-8 too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "charset.h"
#include "common/check.h"

namespace {

namespace charset = vornlib::client::charset;

// One label of each encoding the decoder may be handed.
constexpr std::string_view kLabels[] = {
    "utf-8",        "ibm866",       "iso-8859-2",   "iso-8859-3",     "iso-8859-4",
    "iso-8859-5",   "iso-8859-6",   "iso-8859-7",   "iso-8859-8",     "iso-8859-8-i",
    "iso-8859-10",  "iso-8859-13",  "iso-8859-14",  "iso-8859-15",    "iso-8859-16",
    "koi8-r",       "koi8-u",       "macintosh",    "windows-874",    "windows-1250",
    "windows-1251", "windows-1252", "windows-1253", "windows-1254",   "windows-1255",
    "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "gbk",
    "gb18030",      "big5",         "euc-jp",       "iso-2022-jp",    "shift_jis",
    "euc-kr",       "replacement",  "utf-16be",     "utf-16le",       "x-user-defined"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  std::optional<std::string_view> content_type;
  std::string_view body = input;
  if (line_end != std::string_view::npos) {
    content_type = input.substr(0, line_end);
    body = input.substr(line_end + 1);
  }
  fuzz::check(base::is_valid_utf8(charset::decode_reply_text(body, content_type)),
              "the reply's text is not UTF-8");
  if (content_type) (void)charset::charset_parameter(*content_type);
  if (size > 0) {
    const auto label = kLabels[data[0] % std::size(kLabels)];
    const auto encoding = charset::encoding_for_label(label);
    if (encoding) {
      fuzz::check(base::is_valid_utf8(charset::decode(body, *encoding)),
                  "a decoded body is not UTF-8");
    }
  }
  return 0;
}

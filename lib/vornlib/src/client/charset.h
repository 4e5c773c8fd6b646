// Turning an error reply's body into text the way a browser would: the charset named by
// the Content-Type, resolved through the WHATWG label table, overridden by a byte-order
// mark, with every malformed sequence written as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornlib::client::charset {

// The WHATWG encoding name ("windows-1252", "UTF-16LE", ...) of a label, compared without
// ASCII case and surrounding ASCII white space; nullopt for a label the table lacks.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value; nullopt unless the value is visible text
// and parses as a media type that has the parameter.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The body as UTF-8: a byte-order mark wins over `encoding` (and is dropped), then the
// rest is decoded with `encoding` (a name from encoding_for_label).
std::string decode(std::string_view body, std::string_view encoding);

// The body of a reply with this Content-Type value (or none) as UTF-8.
std::string decode_reply_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace vornlib::client::charset

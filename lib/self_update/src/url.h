// The URLs of update packages: a parser for the part of the WHATWG URL standard that
// package addresses use (http, https and file URLs), written here because no packaged
// parser follows that standard.
//
// Where it departs from the standard:
// - Only the special schemes get a full parse; any other scheme keeps the rest of the text
//   as its path, with no authority or path rules (such URLs are refused before use).
// - Hosts are ASCII only: no international domain names (IDNA), a non-ASCII host is an
//   "invalid international domain name".
// - file URLs get no Windows drive-letter rules.
// - Percent-escapes are kept as written (never normalised to upper case), as the standard
//   also does; the request form leaves out the user information and the fragment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "self_update/error.h"

namespace self_update::url {

struct Url {
  std::string scheme;  // lower case
  bool has_credentials = false;
  // Lower case; IPv4 addresses in dotted decimal, IPv6 ones in brackets as written. Empty
  // for a file URL without host (or with "localhost").
  std::string host;
  std::optional<std::uint16_t> port;  // absent when the scheme's default
  // Begins with "/" for the special schemes; percent-escapes as written.
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The URL as a request names it: scheme, host, port, path and query, without
  // credentials or fragment.
  std::string request_form() const;
  // The last segment of the path (escapes kept), or none when the path does not begin
  // with "/".
  std::optional<std::string> last_segment() const;
};

// The parser's message texts are those of the standard's failures ("relative URL without
// a base", "empty host", "invalid port number", ...).
base::Result<Url, wrapped::UrlParseError> parse(std::string_view text);

// `text`, which need not parse, as an error text may show it: cut at its query or fragment,
// and without the user information of its authority ("http://user:password@host/"),
// which may carry secrets. Backslashes count as slashes, as the parser reads them.
std::string redacted(std::string_view text);

// "%41" -> "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace self_update::url

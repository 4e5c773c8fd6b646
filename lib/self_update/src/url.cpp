#include "url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace self_update::url {
namespace {

using Parsed = base::Result<Url, wrapped::UrlParseError>;

wrapped::UrlParseError fail(const char* message) { return wrapped::UrlParseError{message}; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme); }

void append_encoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The path percent-encode set of the standard (C0 controls, space, '"', '#', '<', '>',
// '?', '`', '{', '}' and everything from DEL on).
bool in_path_set(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_query_set(unsigned char c, bool special) {
  return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         (special && c == '\'');
}
bool in_fragment_set(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

template <class Pred>
std::string encode(std::string_view text, Pred in_set) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      append_encoded(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string t;
  for (char c : s) t += lower(c);
  return t == ".%2e" || t == "%2e." || t == "%2e%2e";
}

// The standard's path parser for special URLs: "/" and "\" separate segments, "." and ".."
// segments (also escaped) are resolved.
std::string parse_path(std::string_view text) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) start = 1;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    const std::string_view segment = text.substr(start, end - start);
    const bool last = end >= text.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// One part of an IPv4 address in decimal, hexadecimal ("0x") or octal (leading "0").
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way
  }
  return value;
}

// Whether the host's last label is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The host in its serialised form into `out`; the failure's message, or null.
const char* parse_host(std::string_view text, bool file, std::string& out) {
  if (!text.empty() && text[0] == '[') {
    if (text.back() != ']' || text.size() < 4) return "invalid IPv6 address";
    out = "[";
    for (char c : text.substr(1, text.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return "invalid IPv6 address";
      out += lower(c);
    }
    out += "]";
    return nullptr;
  }
  const std::string decoded = percent_decode(text);
  std::string host;
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return "invalid international domain name";
    if (c <= 0x20 || c == 0x7F || ch == '#' || ch == '%' || ch == '/' || ch == ':' || ch == '<' ||
        ch == '>' || ch == '?' || ch == '@' || ch == '[' || ch == '\\' || ch == ']' || ch == '^' ||
        ch == '|') {
      return "invalid domain character";
    }
    host += lower(ch);
  }
  if (host.empty()) {
    out.clear();
    return file ? nullptr : "empty host";
  }
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return "invalid IPv4 address";
    out = *v4;
    return nullptr;
  }
  out = (file && host == "localhost") ? std::string() : host;
  return nullptr;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string redacted(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  std::string out(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return out;
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const auto end = std::min(text.find_first_of("/\\", start), text.size());
  const auto at = text.substr(start, end - start).rfind('@');
  if (at != std::string_view::npos) out.erase(start, at + 1);
  return out;
}

bool Url::special() const { return is_special(scheme); }

std::string Url::request_form() const {
  std::string out = scheme + ":";
  if (special() || !host.empty()) out += "//" + host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::optional<std::string> Url::last_segment() const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  return path.substr(path.rfind('/') + 1);
}

Parsed parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  Url url;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return fail("relative URL without a base");
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    url.scheme += lower(text[i]);
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return fail("relative URL without a base");
  ++i;
  std::string_view rest = std::string_view(text).substr(i);

  // The fragment and the query end the text in every scheme.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  const bool special = url.special();
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query =
        encode(rest.substr(q + 1), [special](unsigned char c) { return in_query_set(c, special); });
    rest = rest.substr(0, q);
  }

  if (!special) {
    // Other schemes: kept shallow on purpose, see the header.
    url.path = std::string(rest);
    return url;
  }

  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  const bool file = url.scheme == "file";
  std::size_t slashes = 0;
  while (slashes < rest.size() && is_slash(rest[slashes])) ++slashes;
  if (file && slashes < 2) {
    url.path = parse_path(rest);
    return url;
  }
  rest.remove_prefix(file ? 2 : slashes);

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end])) ++authority_end;
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (file) return fail("invalid domain character");
    url.has_credentials = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (port_text && file) return fail("invalid port number");
  if (const char* error = parse_host(host_text, file, url.host)) return fail(error);
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  url.path = parse_path(rest);
  return url;
}

}  // namespace self_update::url

// The server API client's reading of its replies' heads and its redirect decision, on
// lines and locations the input shapes (the first byte's low bit chooses).
//
// Head lines: each line is written from parts the input picks (a status line of a known
// code, a field with blanks around its name and value, a Content-Length of digits, of
// digits and more, or of too many digits, a line that ends the head) or is raw bytes.
// What is read is what was written: the status, every field in order with name and value
// trimmed, the head's end at a line of blanks; at the end of a head, whether it is an
// informational one, a redirect curl follows or the reply's own, and the lengths the
// Content-Length gives (plain digits only, and read as curl reads it against a limit).
//
// Redirects: from an http or https address to a location written from parts (absolute
// in any letter case, with or without a port, scheme-relative, or relative): refused
// exactly when it leads from https to http, or to another origin (scheme, host and port,
// the default port written out or not) with a request that carries a body or
// credentials; and a refusal never shows the secret in the user information, query or
// fragment of either address. Raw locations: never refused from http without a body, and
// their secrets are never shown either.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/check.h"
#include "common/shaped.h"
#include "head.h"

namespace {

namespace head = vornlib::http::head;
using vornlib::HttpError;
using vornlib::http::Headers;

constexpr std::string_view kSecret = "S3CR3T";

// Whether raw bytes spell the secret themselves, also once a URL parser has dropped the
// tabs and line breaks in them, as the URL standard does.
bool spells_secret(std::string_view raw) {
  std::string kept;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  return kept.find(kSecret) != std::string::npos;
}

bool is_trimmed(std::string_view s) { return head::trim(s) == s; }

// A Content-Length value and what it says: plain digits, digits and more, too many digits,
// or a sign.
struct Length {
  std::string value;
  std::optional<std::uint64_t> plain;
  std::optional<std::uint64_t> leading;  // the digits it begins with, when they fit
  bool overflows = false;
};

Length length_value(FuzzedDataProvider& in) {
  const std::uint64_t n = in.ConsumeIntegral<std::uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return {std::to_string(n), n, n};
    case 1:
      return {std::to_string(n) + (in.ConsumeBool() ? "abc" : " 1"), std::nullopt, n};
    case 2:
      return {"1" + std::string(20, '0') + std::to_string(n), std::nullopt, std::nullopt, true};
    default:
      return {"-" + std::to_string(n), std::nullopt, std::nullopt};
  }
}

void head_lines(FuzzedDataProvider& in) {
  head::Head h;
  // What the reading must hold; none where a raw line made it unknown.
  std::optional<std::uint16_t> status = 0;
  std::optional<Headers> fields = Headers{};
  std::size_t count = 0;
  // The first Content-Length written since the status line, when it was written from parts.
  std::optional<Length> length;
  bool length_known = true;
  for (int lines = 0; lines < 64 && in.remaining_bytes() > 0; ++lines) {
    std::string line;
    head::Line expected = head::Line::Field;
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        const auto code = in.ConsumeIntegralInRange<std::uint16_t>(100, 599);
        line = "HTTP/" + std::string(in.ConsumeBool() ? "1.1" : "2") + " " + std::to_string(code) +
               " " + fuzz::text_line(in, 16, false) + fuzz::line_break(in);
        expected = head::Line::Status;
        status = code;
        fields = Headers{};
        count = 0;
        length.reset();
        length_known = true;
        break;
      }
      case 1: {
        static constexpr std::string_view kNames[] = {"location", "content-type", "x-a",
                                                      "content-location"};
        const std::string name = fuzz::any_case(in, fuzz::pick(in, kNames));
        const std::string value = fuzz::text_line(in, 40, true);
        line = fuzz::blanks(in) + name + fuzz::blanks(in) + ":" + fuzz::blanks(in) + value +
               fuzz::blanks(in) + fuzz::line_break(in);
        if (fields) fields->emplace_back(name, value);
        ++count;
        break;
      }
      case 2: {
        Length l = length_value(in);
        const std::string name = fuzz::any_case(in, "content-length");
        line = name + ":" + fuzz::blanks(in) + l.value + fuzz::blanks(in) + fuzz::line_break(in);
        if (fields) fields->emplace_back(name, l.value);
        if (length_known && !length) length = l;
        ++count;
        break;
      }
      case 3:
        line = fuzz::blanks(in) + fuzz::line_break(in);
        expected = head::Line::End;
        break;
      default: {
        line = in.ConsumeRandomLengthString(48);
        if (in.ConsumeBool()) line += fuzz::line_break(in);
        if (line.rfind("HTTP/", 0) == 0) {
          expected = head::Line::Status;
          status.reset();
          fields = Headers{};
          count = 0;
          length.reset();
          length_known = true;
        } else if (head::trim(line).empty()) {
          expected = head::Line::End;
        } else if (line.find(':') != std::string::npos) {
          fields.reset();
          ++count;
          if (!length) length_known = false;
        }
        break;
      }
    }
    const auto got = head::take_line(h, line);
    fuzz::check(got == expected, "the line was read as another kind");
    if (status) fuzz::check(h.status == *status, "the status differs");
    fuzz::check(h.headers.size() == count, "a field was lost or made up");
    for (std::size_t i = 0; i < h.headers.size(); ++i) {
      const auto& [name, value] = h.headers[i];
      fuzz::check(is_trimmed(name) && is_trimmed(value), "a field is not trimmed");
      if (fields) {
        fuzz::check(name == (*fields)[i].first && value == (*fields)[i].second,
                    "a field differs from the one written");
      }
    }
    if (got != head::Line::End) continue;

    const auto ending = head::ending(h);
    const std::string* location = head::location(h);
    const std::string* first = nullptr;
    for (const auto& [name, value] : h.headers) {
      if (head::iequals(name, "location")) {
        first = &value;
        break;
      }
    }
    fuzz::check(location == first, "the location is not the first Location field");
    if (status) {
      const auto expected_ending = *status / 100 == 1               ? head::Ending::Informational
                                   : *status / 100 == 3 && location ? head::Ending::Redirect
                                                                    : head::Ending::Final;
      fuzz::check(ending == expected_ending, "the head's end was taken for another");
    }
    if (!length_known) continue;
    fuzz::check(head::plain_length(h.headers) == (length ? length->plain : std::nullopt),
                "the plain length differs");
    if (!length) continue;
    for (std::size_t limit : {std::size_t{0}, std::size_t{1} << 20, std::size_t{1} << 62}) {
      const bool more = length->overflows || (length->leading && *length->leading > limit);
      fuzz::check(head::announces_more(length->value, limit) == more,
                  "the announced length was read otherwise against the limit");
    }
  }
}

struct Origin {
  std::string scheme, host;
  int port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A host and port from the input, written in any letter case, the port left out, written
// as the scheme's default or another; where they lead.
std::string authority(FuzzedDataProvider& in, std::string_view scheme, Origin& to) {
  static constexpr std::string_view kHosts[] = {"a.example", "b.example", "127.0.0.1", "[::1]"};
  const std::string host = fuzz::any_case(in, fuzz::pick(in, kHosts));
  to.host = lower(host);
  to.port = default_port(scheme);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return host;
    case 1:
      return host + ":" + std::to_string(to.port);
    default:
      to.port = in.ConsumeIntegralInRange(1, 65535);
      return host + ":" + std::to_string(to.port);
  }
}

// A path of characters that every URL parser takes as they are; never "//", which
// would begin an authority.
std::string path(FuzzedDataProvider& in) {
  static constexpr std::string_view kChars = "abcXYZ019-._~/";
  std::string out = "/";
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) {
    const char c = kChars[in.ConsumeIntegralInRange<std::size_t>(0, kChars.size() - 1)];
    out += c == '/' && out.back() == '/' ? 'a' : c;
  }
  return out;
}

std::string secrets(FuzzedDataProvider& in) {
  std::string out;
  if (in.ConsumeBool()) out += "?token=" + std::string(kSecret);
  if (in.ConsumeBool()) out += "#" + std::string(kSecret);
  return out;
}

void check_refusal(const std::optional<HttpError>& refused) {
  if (!refused) return;
  fuzz::check(refused->kind == HttpError::Kind::Redirect, "a refusal of another kind");
  fuzz::check(refused->display().find(kSecret) == std::string::npos, "the refusal shows a secret");
}

void redirect(FuzzedDataProvider& in) {
  const bool sensitive = in.ConsumeBool();
  Origin from_origin;
  from_origin.scheme = in.ConsumeBool() ? "https" : "http";
  std::string from = from_origin.scheme + "://";
  if (in.ConsumeBool()) from += "u:" + std::string(kSecret) + "@";
  from += authority(in, from_origin.scheme, from_origin) + path(in);
  if (in.ConsumeBool()) from += "?sig=" + std::string(kSecret);

  if (in.ConsumeBool()) {
    // Raw bytes, with a secret where an address keeps one (and that the bytes do not
    // spell themselves).
    std::string location = in.ConsumeRandomLengthString(64);
    const bool mine = !spells_secret(location);
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        location = "http://u:" + std::string(kSecret) + "@" + location;
        break;
      case 1:
        location += (in.ConsumeBool() ? "?" : "#") + std::string(kSecret);
        break;
      default:
        break;
    }
    const auto refused = head::refused_redirect(from, location, sensitive);
    if (from_origin.scheme == "http" && !sensitive) {
      fuzz::check(!refused, "a redirect from http without a body was refused");
    }
    if (mine) check_refusal(refused);
    return;
  }

  Origin to = from_origin;
  std::string location;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      to.scheme = in.ConsumeBool() ? "https" : "http";
      location = fuzz::any_case(in, to.scheme) + "://";
      if (in.ConsumeBool()) location += "u:" + std::string(kSecret) + "@";
      location += authority(in, to.scheme, to) + path(in);
      break;
    }
    case 1:
      location = "//" + authority(in, to.scheme, to) + path(in);
      break;
    case 2:
      location = path(in);
      break;
    default:
      location = path(in).substr(1);
      break;
  }
  location += secrets(in);

  const auto refused = head::refused_redirect(from, location, sensitive);
  const bool downgrade = from_origin.scheme == "https" && to.scheme == "http";
  const bool expected = downgrade || (sensitive && !(from_origin == to));
  if (refused.has_value() != expected) {
    fuzz::fail((refused ? "refused the redirect from " : "followed the redirect from ") + from +
               " to " + location);
  }
  check_refusal(refused);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    head_lines(in);
  } else {
    redirect(in);
  }
  return 0;
}

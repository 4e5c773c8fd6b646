// The update download's reading of its replies' heads and its redirect decision, on
// lines and locations the input shapes (the first byte's low bit chooses).
//
// Head lines: each line is written from parts the input picks (a status line of a known
// code and reason, a Location field in any letter case and spacing, another field, the
// blank line) or is raw bytes. What is read is what was written: the code and reason of
// the last status line, the first Location since it, trimmed, and the end of a head
// exactly at a bare line break; a raw line only leaves what it touches unknown.
//
// Redirects: from an http or https address to a location written from parts or from raw
// bytes, with a secret in the user information, query or fragment of either: refused
// exactly when it leads from https to an http location, and the refusal shows no secret.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/check.h"
#include "common/shaped.h"
#include "fetch.h"

namespace {

namespace package = self_update::package;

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

bool trimmed(std::string_view s, std::string_view front, std::string_view back) {
  return (s.empty() || front.find(s.front()) == std::string_view::npos) &&
         (s.empty() || back.find(s.back()) == std::string_view::npos);
}

void head_lines(FuzzedDataProvider& in) {
  package::ReplyHead head;
  // What the reading must hold; none where a raw line made it unknown.
  std::optional<long> status = 0;
  std::optional<std::string> reason = std::string();
  std::optional<std::optional<std::string>> location = std::optional<std::string>();
  for (int lines = 0; lines < 64 && in.remaining_bytes() > 0; ++lines) {
    std::string line;
    std::optional<package::HeadLine> expected;
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        const long code = in.ConsumeIntegralInRange(100, 999);
        const std::string words = fuzz::text_line(in, 24);
        line = "HTTP/" + std::string(in.ConsumeBool() ? "1.1" : "2") + " " + std::to_string(code) +
               " " + words + fuzz::line_break(in);
        expected = package::HeadLine::Status;
        status = code;
        reason = words;
        location = std::optional<std::string>();
        break;
      }
      case 1: {
        std::string value = fuzz::text_line(in, 40);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (value.empty()) value = "/next";
        line = fuzz::any_case(in, "location") + ":" + fuzz::blanks(in) + value + fuzz::blanks(in) +
               fuzz::line_break(in);
        expected = package::HeadLine::Field;
        if (location && !*location) location = std::optional<std::string>(value);
        break;
      }
      case 2: {
        static constexpr std::string_view kNames[] = {"Content-Length", "Locations", "X-Location",
                                                      "Content-Location", "Location "};
        line = std::string(fuzz::pick(in, kNames)) + ":" + fuzz::blanks(in) +
               fuzz::text_line(in, 20) + fuzz::line_break(in);
        expected = package::HeadLine::Field;
        break;
      }
      case 3:
        line = fuzz::line_break(in);
        expected = package::HeadLine::End;
        break;
      case 4: {
        line = in.ConsumeRandomLengthString(48);
        if (in.ConsumeBool()) line += fuzz::line_break(in);
        const std::string_view l = line;
        if (l.starts_with("HTTP/")) {
          expected = package::HeadLine::Status;
          status.reset();
          reason.reset();
          location = std::optional<std::string>();
        } else if (l == "\r\n" || l == "\n") {
          expected = package::HeadLine::End;
        } else {
          expected = package::HeadLine::Field;
          if (l.size() > 9 && strncasecmp(l.data(), "location:", 9) == 0) location.reset();
        }
        break;
      }
    }
    const auto got = package::take_head_line(head, line);
    fuzz::check(got == *expected, "the line was read as another kind");
    if (status) fuzz::check(head.status == *status, "the status differs");
    if (reason) fuzz::check(head.reason == *reason, "the reason differs");
    if (location) fuzz::check(head.location == *location, "the location differs");
    fuzz::check(trimmed(head.reason, "", "\r\n"), "the reason keeps a line break");
    fuzz::check(!head.location || trimmed(*head.location, " \t", " \t\r\n"),
                "the location is not trimmed");
  }
}

// A location from parts: an absolute URL in any scheme's letter case, or a relative one.
std::string written_location(FuzzedDataProvider& in) {
  static constexpr std::string_view kSchemes[] = {"http",  "HTTP",  "Http",
                                                  "https", "HTTPS", "hTtPs"};
  static constexpr std::string_view kHosts[] = {"a.example", "b.example", "127.0.0.1:8080", "[::1]",
                                                "A.EXAMPLE:443"};
  static constexpr std::string_view kRelative[] = {"/p",   "p/q",   "//b.example/p",
                                                   "?k=1", "../up", "#f"};
  std::string out;
  if (in.ConsumeBool()) {
    out = std::string(fuzz::pick(in, kSchemes)) + "://";
    if (in.ConsumeBool()) out += "u:" + std::string(kSecret) + "@";
    out += fuzz::pick(in, kHosts);
    out += "/";
    // Path characters that cannot spell the secret.
    static constexpr std::string_view kChars = "abxyz019-._~/%:@ ";
    for (int n = in.ConsumeIntegralInRange(0, 16); n > 0; --n) {
      out += kChars[in.ConsumeIntegralInRange<std::size_t>(0, kChars.size() - 1)];
    }
  } else {
    out = fuzz::pick(in, kRelative);
  }
  if (in.ConsumeBool()) out += "?token=" + std::string(kSecret);
  if (in.ConsumeBool()) out += "#" + std::string(kSecret);
  return out;
}

// A location of raw bytes, with a secret where an address keeps one when the input says.
// `mine`: the secret is ours alone (the raw bytes do not hold it themselves).
std::string raw_location(FuzzedDataProvider& in, bool& mine) {
  const int form = in.ConsumeIntegralInRange(0, 3);
  std::string raw = in.ConsumeRandomLengthString(64);
  mine = !spells_secret(raw);
  switch (form) {
    case 0:
      return "http:" + raw;
    case 1:
      return "http://u:" + std::string(kSecret) + "@" + raw;
    case 2:
      return "http:" + raw + (in.ConsumeBool() ? "?" : "#") + std::string(kSecret);
    default:
      return raw;
  }
}

void redirect(FuzzedDataProvider& in) {
  const bool https = in.ConsumeBool();
  std::string from = https ? (in.ConsumeBool() ? "https://" : "HTTPS://") : "http://";
  if (in.ConsumeBool()) from += "u:" + std::string(kSecret) + "@";
  from += "a.example/get/agent.tar.gz";
  if (in.ConsumeBool()) from += "?sig=" + std::string(kSecret);
  bool mine = true;
  const std::string location = in.ConsumeBool() ? written_location(in) : raw_location(in, mine);

  const auto refused = package::refused_redirect(from, location);
  const bool to_http = location.size() >= 5 && strncasecmp(location.data(), "http:", 5) == 0;
  fuzz::check(refused.has_value() == (https && to_http),
              refused ? "a redirect that may be followed was refused"
                      : "a redirect from https to http was not refused");
  if (!refused) return;
  const std::string shown = refused->display();
  fuzz::check(shown.starts_with("error following redirect for url (https://"),
              "the refusal is not a redirect error from the https address");
  if (mine && shown.find(kSecret) != std::string::npos) {
    fuzz::fail("the refusal of the redirect to \"" + location + "\" shows a secret: " + shown);
  }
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

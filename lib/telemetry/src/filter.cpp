/*
 * Turns a filter text into directives and decides whether a record passes. parse splits on commas,
 * trims each item, and reads an optional target, a bracketed span and an optional "=level".
 * enabled then picks the longest matching target among the directives without a span.
 */
#include "filter.h"

#include <algorithm>
#include <cctype>

namespace telemetry {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Accepts a name in any case, or the single digit of its index. For example "INFO" and "3" both
// give 3, while "info3" and "6" give nullopt.
std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (lower == kNames[i] || lower == std::string(1, static_cast<char>('0' + i))) return i;
  }
  return std::nullopt;
}

TelemetryError parse_error(std::string cause) {
  return TelemetryError{"error parsing log level string", std::move(cause)};
}

// Letters, digits and _ : - . pass, as does every byte from 0x80 up, so UTF-8 names are kept; an
// empty target also passes.
bool valid_target(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.' || static_cast<unsigned char>(c) >= 0x80;
  });
}

}  // namespace

base::Result<Filter, TelemetryError> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // The <= comparison still runs once after a trailing comma, and for an empty text; that pass
  // sees an empty item and skips it.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;

    Directive directive;
    // The target ends at a span's '[' or at the '='.
    std::size_t target_end = item.find_first_of("[=");
    // "=debug" leaves an empty target, which then applies to every target.
    std::string_view target = trim(item.substr(0, target_end));
    std::string_view rest =
        target_end == std::string_view::npos ? std::string_view() : item.substr(target_end);
    if (!rest.empty() && rest.front() == '[') {
      std::size_t close = rest.find(']');
      if (close == std::string_view::npos) {
        return parse_error(fmt::format("invalid filter directive '{}': unclosed '['", item));
      }
      directive.span = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    }
    if (rest.empty()) {
      // A bare word: a level for every target, or a target with every level.
      if (!directive.span) {
        if (auto level = parse_level(target)) {
          directive.level = *level;
          filter.directives_.push_back(std::move(directive));
          continue;
        }
      }
      directive.level = 5;
    } else {
      if (rest.front() != '=') {
        return parse_error(fmt::format("invalid filter directive '{}'", item));
      }
      std::string_view level_text = trim(rest.substr(1));
      // "a=b=c" and "a==b" fail here rather than as unknown levels.
      if (level_text.find('=') != std::string_view::npos) {
        return parse_error(fmt::format("invalid filter directive '{}': more than one '='", item));
      }
      auto level = parse_level(level_text);
      if (!level) {
        return parse_error(
            fmt::format("invalid filter directive '{}': unknown level '{}'", item, level_text));
      }
      directive.level = *level;
    }
    if (!valid_target(target)) {
      return parse_error(
          fmt::format("invalid filter directive '{}': bad target '{}'", item, target));
    }
    directive.target = std::string(target);
    filter.directives_.push_back(std::move(directive));
  }
  // An empty text admits errors, as a filter with nothing but its default would.
  if (filter.directives_.empty()) filter.directives_.push_back(Directive{{}, std::nullopt, 1});
  return filter;
}

bool Filter::enabled(base::log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.span) continue;
    // A prefix matches only at a module boundary: "provider" matches "provider::worker" but not
    // "providerx".
    bool matches = d.target.empty() || target == d.target ||
                   (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                    target.substr(d.target.size(), 2) == "::");
    // >= lets the later of two equally long targets win.
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Level values count up from Error = 1. With "info" (3), Warn (2) passes and Debug (4) is
  // refused.
  return best && static_cast<int>(level) <= best->level;
}

}  // namespace telemetry

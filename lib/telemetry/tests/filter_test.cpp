/*
 * Checks that a filter text decides admission from the most specific directive that matches the
 * target, and that malformed texts are refused with the set-up message. Each case pairs a text
 * with a level, a target and the expected decision.
 */
#include "filter.h"

#include <gtest/gtest.h>

namespace {

using base::log::Level;
using telemetry::Filter;

// A directive covers its target and every "::" descendant, but not a name that only shares its
// prefix, as "provider::workers" shows; the longer directive wins whichever comes first; a bare
// target admits every level for it and nothing elsewhere.
TEST(Filter, MostSpecificDirectiveDecides) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"error", Level::Error, "vorn_desktop", true},
      {"error", Level::Warn, "vorn_desktop", false},
      {"off", Level::Error, "vorn_desktop", false},
      {"trace", Level::Trace, "provider::worker::client", true},
      {"INFO", Level::Info, "x", true},
      {"warn,provider::worker=debug", Level::Debug, "provider::worker", true},
      {"warn,provider::worker=debug", Level::Debug, "provider::worker::client", true},
      {"warn,provider::worker=debug", Level::Debug, "provider::workers", false},
      {"warn,provider::worker=debug", Level::Info, "vorn_desktop", false},
      {"provider=trace,provider::worker=off", Level::Error, "provider::worker::state", false},
      {"provider::worker=off,provider=trace", Level::Error, "provider::worker::state", false},
      {"provider::engine", Level::Trace, "provider::engine::system", true},
      {"provider::engine", Level::Error, "vorn_desktop", false},
      {"info, vorn_desktop = trace ,", Level::Trace, "vorn_desktop", true},
      // The agent's own events lie in no span: a span directive never admits them.
      {"error,vorn_desktop[request{id=1}]=trace", Level::Info, "vorn_desktop", false},
      // An empty text admits errors.
      {"", Level::Error, "vorn_desktop", true},
      {"", Level::Warn, "vorn_desktop", false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.text);
    // A text that fails to parse stops the test, naming the text.
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.text << " / " << base::log::level_name(c.level) << " / " << c.target;
  }
}

TEST(Filter, TextsThatDoNotParseAreRefusedWithTheSetUpMessage) {
  // Each text is malformed in its own way: two "=", an unknown level, an unclosed span, a space
  // inside a target.
  for (const char* text : {"a=b=c", "vorn_desktop=loud", "x[span=info", "bad target=info"}) {
    auto filter = Filter::parse(text);
    ASSERT_FALSE(filter) << text;
    EXPECT_EQ(filter.error().message, "error parsing log level string") << text;
    // The cause must say what went wrong beyond the shared message.
    EXPECT_FALSE(filter.error().cause.empty()) << text;
  }
}

}  // namespace

/*
 * Tests the percent-encoding that puts Docker references into request paths and queries.
 * path_segment turns any reference into one path segment and refuses empty and dot parts.
 * image_path keeps the slashes between encoded parts. query_string joins encoded pairs after a
 * question mark.
 */
#include <gtest/gtest.h>

#include "engine/encoding.h"

namespace engine {
namespace {

TEST(PathSegment, EncodesEveryReferenceIntoOneSegment) {
  struct Case {
    std::string reference;
    std::string segment;
  };
  // Only letters, digits and "-._~" stay as they are. "%" becomes "%25", so decoding gives back
  // the reference, and CR, LF and NUL are encoded, so none of them can end the request line.
  const std::vector<Case> cases = {
      {"3f2a9c", "3f2a9c"},
      {"my_app.v1-2~x", "my_app.v1-2~x"},
      {"a b", "a%20b"},
      {"abc/json", "abc%2Fjson"},
      {"x?all=1", "x%3Fall%3D1"},
      {"x#frag", "x%23frag"},
      {"100%", "100%25"},
      {"a&b=c", "a%26b%3Dc"},
      {"start\r\nHost: evil", "start%0D%0AHost%3A%20evil"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"..x", "..x"},
      {"x..", "x.."},
  };
  for (const auto& c : cases) {
    auto segment = path_segment(c.reference);
    ASSERT_TRUE(segment) << c.reference << ": " << segment.error().display();
    EXPECT_EQ(*segment, c.segment);
  }
}

TEST(PathSegment, RefusesReferencesTheEngineWouldResolveElsewhere) {
  // The engine decodes "%2F" before it resolves dot segments, so these would reach
  // another route (it answers with a redirect to it).
  for (std::string hostile : {"", ".", "..", "abc/../../images/json", "../json", "a/./b", "/name",
                              "a//b", "trailing/", "a/.."}) {
    auto segment = path_segment(hostile);
    ASSERT_FALSE(segment) << hostile;
    EXPECT_EQ(segment.error().kind(), EngineError::Kind::InvalidReference);
    EXPECT_EQ(segment.error().subject(), hostile);
    // image_path refuses the same references, so neither kind of path lets dot parts through.
    EXPECT_FALSE(image_path(hostile)) << hostile;
  }
  EXPECT_EQ(path_segment("a/../b").error().display(),
            "Invalid Docker reference \"a/../b\": it has a \".\" or \"..\" part");
}

TEST(ImagePath, KeepsSlashesAndEncodesTheRest) {
  struct Case {
    std::string name;
    std::string path;
  };
  // Slashes stay, so registry and repository remain separate segments, but the ":" and "@" of
  // ports, tags and digests are encoded.
  const std::vector<Case> cases = {
      {"busybox", "busybox"},
      {"vorn-test/busybox:1", "vorn-test/busybox%3A1"},
      {"127.0.0.1:5000/team/app:2", "127.0.0.1%3A5000/team/app%3A2"},
      {"app@sha256:abc", "app%40sha256%3Aabc"},
      {"a/b?x=1", "a/b%3Fx%3D1"},
      {"a/b c", "a/b%20c"},
  };
  for (const auto& c : cases) {
    auto path = image_path(c.name);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(*path, c.path);
  }
}

TEST(QueryString, EncodesKeysAndValues) {
  // No pairs give an empty string, not a bare "?"; an "&" or "=" inside a value cannot start a new
  // parameter.
  EXPECT_EQ(query_string({}), "");
  EXPECT_EQ(query_string({{"all", "true"}, {"limit", "0"}}), "?all=true&limit=0");
  EXPECT_EQ(query_string({{"signal", "KILL&force=1"}}), "?signal=KILL%26force%3D1");
  EXPECT_EQ(query_string({{"filters", "{\"label\":[\"a=b\"]}"}}),
            "?filters=%7B%22label%22%3A%5B%22a%3Db%22%5D%7D");
  EXPECT_EQ(query_string({{"name", "x y#z"}, {"a b", "c"}}), "?name=x%20y%23z&a%20b=c");
}

}  // namespace
}  // namespace engine

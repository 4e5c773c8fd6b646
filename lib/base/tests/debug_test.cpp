/*
 * Tests `debug_text` and the fmt `{:?}` and `{:#?}` forms it backs. A type takes part through a
 * `debug_fmt` member that builds its text with `debug_struct` or `debug_tuple`, adds each field
 * and then calls `finish`. The compact form is one line, while the pretty form puts each field on
 * its own line, indented four spaces per level, with a trailing comma.
 */
#include "base/debug.h"

#include <gtest/gtest.h>

namespace {

struct Pull {
  std::string image;
  std::optional<std::string> registry_auth;
  void debug_fmt(base::DebugFormatter& f) const {
    f.debug_struct("PullImage")
        .field("image", image)
        .field("registry_auth", registry_auth)
        .finish();
  }
};

struct Ctx {
  uint64_t command_id;
  std::string cluster_name;
  std::string node_name;
  uint64_t bucket_id;
  Pull command;
  void debug_fmt(base::DebugFormatter& f) const {
    f.debug_struct("CommandWithContext")
        .field("command_id", command_id)
        .field("cluster_name", cluster_name)
        .field("node_name", node_name)
        .field("bucket_id", bucket_id)
        .field("command", Wrap<Wrap<Pull>>{"Docker", {"V027", command}})
        .finish();
  }
  // Prints as a one-field tuple named by `name`; nesting it twice gives `Docker(V027(...))` around
  // the inner record.
  template <class T>
  struct Wrap {
    std::string_view name;
    T inner;
    void debug_fmt(base::DebugFormatter& f) const { f.debug_tuple(name).field(inner).finish(); }
  };
};

TEST(DebugText, CompactAndPrettyFormsOfANestedRecord) {
  // An empty optional prints as `None`.
  Ctx ctx{5, "c", "n", 7, Pull{"img", std::nullopt}};
  EXPECT_EQ(
      base::debug_text(ctx),
      "CommandWithContext { command_id: 5, cluster_name: \"c\", node_name: \"n\", "
      "bucket_id: 7, command: Docker(V027(PullImage { image: \"img\", registry_auth: None })) }");
  EXPECT_EQ(base::debug_text(ctx, true),
            "CommandWithContext {\n"
            "    command_id: 5,\n"
            "    cluster_name: \"c\",\n"
            "    node_name: \"n\",\n"
            "    bucket_id: 7,\n"
            "    command: Docker(\n"
            "        V027(\n"
            "            PullImage {\n"
            "                image: \"img\",\n"
            "                registry_auth: None,\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
  // The fmt specifiers give the same text as `debug_text`: `?` the compact form and `#?` the
  // pretty one.
  EXPECT_EQ(fmt::format("{:?}", ctx), base::debug_text(ctx));
  EXPECT_EQ(fmt::format("{:#?}", ctx), base::debug_text(ctx, true));
}

TEST(DebugText, ListsOptionsAndPairs) {
  std::vector<std::pair<std::string, std::string>> env{{"A", "1"}, {"B", "x\"y"}};
  EXPECT_EQ(base::debug_text(env), R"([("A", "1"), ("B", "x\"y")])");
  EXPECT_EQ(base::debug_text(env, true),
            "[\n    (\n        \"A\",\n        \"1\",\n    ),\n    (\n        \"B\",\n"
            "        \"x\\\"y\",\n    ),\n]");
  // An empty vector stays `[]` in the pretty form, with no line breaks.
  EXPECT_EQ(base::debug_text(std::vector<int>{}, true), "[]");
  EXPECT_EQ(base::debug_text(std::optional<uint32_t>(3), true), "Some(\n    3,\n)");
  // `dbg` wraps a value for fmt; the newline inside the string is escaped as `\n`.
  EXPECT_EQ(fmt::format("{:?}", base::dbg(std::optional<std::string>("a\nb"))), "Some(\"a\\nb\")");
}

}  // namespace

// A container of an image without `ps` (slim and distroless images have none), against
// the real engine: an attached start with input and both outputs works as in any image.
// (Its execs, with and without input: exec/cut_exec_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "containers_engine_fixture.h"

namespace provider::execution::testing {
namespace {

TEST_F(ContainersEngineTest, AnAttachedStartInAnImageWithoutPs) {
  const std::string image = env("TEST_IMAGE_NO_PS");
  ASSERT_FALSE(image.empty()) << "TEST_IMAGE_NO_PS is not set: run under scripts/test.sh";
  auto d = desc({"sh", "-c", "cat; echo to-stderr >&2; exit 2"});
  d.image = image;
  d.attach_stdin = d.open_stdin = d.stdin_once = true;
  std::string id = create(d);
  ASSERT_FALSE(id.empty());
  const std::string input = printed("in", 500);
  server.put_file(kBucketId, "#stdin", input);
  auto result = start(id);
  EXPECT_EQ(exit_code(result), 2) << err(result);
  EXPECT_EQ(server.whole_key_mismatch(kBucketId, "#stdout", input), "");
  EXPECT_EQ(server.whole_key_mismatch(kBucketId, "#stderr", "to-stderr\n"), "");
}

}  // namespace
}  // namespace provider::execution::testing

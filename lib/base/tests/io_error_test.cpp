/*
 * Tests IoError: built from an errno or from free text, its display text is the system's message
 * or that text alone. Its debug form adds the numeric code and the context, leaving out whichever
 * is absent. Calling `value()` on a failed Result throws a ResultError whose `what()` is that
 * display text.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/debug.h"
#include "base/result.h"

namespace {

TEST(IoError, DisplayIsTheSystemsMessage) {
  const auto e = base::IoError::from_errno(ENOENT, "open /nowhere");
  EXPECT_EQ(e.display(), "No such file or directory");
  EXPECT_EQ(fmt::format("{}", e), "No such file or directory");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(
      fmt::format("{:?}", e),
      R"(IoError { code: 2, message: "No such file or directory", context: "open /nowhere" })");
  // With no context given, the debug form has no context field at all.
  EXPECT_EQ(fmt::format("{:?}", base::IoError::from_errno(EACCES)),
            R"(IoError { code: 13, message: "Permission denied" })");
  EXPECT_FALSE(base::IoError::from_errno(EACCES).is_not_found());
}

TEST(IoError, OtherErrorsShowTheirMessage) {
  const auto e = base::IoError::other("background task failed");
  EXPECT_EQ(e.display(), "background task failed");
  EXPECT_FALSE(e.is_not_found());
  EXPECT_EQ(fmt::format("{:?}", e), R"(IoError { message: "background task failed" })");
}

TEST(IoError, ValueOfAFailedResultThrowsItsText) {
  base::Result<int, base::IoError> r = base::IoError::from_errno(EEXIST);
  try {
    (void)r.value();
    FAIL() << "no throw";
  } catch (const base::ResultError& e) {
    EXPECT_STREQ(e.what(), "File exists");
  }
}

}  // namespace

/*
 * Checks how DirectoryError formats through fmt: {} gives the user message, {:?} a one-line debug
 * form, and {:#?} an indented form spread over several lines. It also checks that a
 * default-constructed error is the project-directory case.
 */
#include "config/directory_error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/debug.h"
#include "base/result.h"

namespace {

using config::DirectoryError;

TEST(DirectoryError, DisplayAndDebugOfEachCase) {
  const DirectoryError project = DirectoryError::project_dir_error();
  EXPECT_EQ(project.kind(), DirectoryError::Kind::ProjectDirError);
  EXPECT_EQ(fmt::format("{}", project), "Could not find project directory");
  EXPECT_EQ(fmt::format("{:?}", project), "ProjectDirError");
  EXPECT_EQ(fmt::format("{:#?}", project), "ProjectDirError");

  // An IoError converts into the StdIoError case and keeps its errno (13 here) and message;
  // io_error() gives that error back, and for the project case it returns null.
  const DirectoryError io = base::IoError::from_errno(EACCES);
  EXPECT_EQ(io.kind(), DirectoryError::Kind::StdIoError);
  EXPECT_EQ(fmt::format("{}", io), "Permission denied");
  EXPECT_EQ(fmt::format("{:?}", io),
            R"(StdIoError(IoError { code: 13, message: "Permission denied" }))");
  EXPECT_EQ(fmt::format("{:#?}", io),
            "StdIoError(\n"
            "    IoError {\n"
            "        code: 13,\n"
            "        message: \"Permission denied\",\n"
            "    },\n"
            ")");
  EXPECT_EQ(*io.io_error(), base::IoError::from_errno(EACCES));
  EXPECT_EQ(project.io_error(), nullptr);
}

TEST(DirectoryError, DefaultIsProjectDirError) {
  // A Result holding an error throws ResultError when value() is asked of it.
  base::Result<int, DirectoryError> r = DirectoryError();
  EXPECT_EQ(r.error(), DirectoryError::project_dir_error());
  EXPECT_THROW((void)r.value(), base::ResultError);
}

}  // namespace

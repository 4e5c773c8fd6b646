/*
 * Checks the texts an EngineError renders for each of its kinds. display() and fmt's "{}" give the
 * same sentence for users, "{:?}" gives a one-line record of the stored fields, and "{:#?}" gives
 * that record spread over lines. A failed base::Result carrying an EngineError rethrows its
 * display text from value() as a base::ResultError.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/result.h"
#include "engine/error.h"

namespace engine {
namespace {

TEST(EngineError, DisplayAndDebugTexts) {
  struct Case {
    EngineError error;
    std::string display;
    std::string debug;
  };
  // The expected texts hold these codes' numbers and messages as the platform gives them: 2 with
  // "No such file or directory", and 104 with "Connection reset by peer".
  const auto no_file = std::make_error_code(std::errc::no_such_file_or_directory);
  const auto reset = std::make_error_code(std::errc::connection_reset);
  // The two timeout cases show the display choosing its unit: 120000 millis reads as 120 s and 50
  // reads as 50 ms, while the debug text keeps the raw millis.
  const std::vector<Case> cases = {
      {EngineError::status("GET /v1.41/containers/x/json", 404, "No such container: x"),
       "Docker Engine responded with status code 404: No such container: x",
       "Status { status_code: 404, message: \"No such container: x\", request: \"GET "
       "/v1.41/containers/x/json\" }"},
      {EngineError::connect("/run/nope.sock", no_file),
       "Cannot connect to the Docker Engine at unix:///run/nope.sock: No such file or directory",
       "Connect { socket: \"/run/nope.sock\", code: 2, message: \"No such file or directory\" }"},
      {EngineError::timeout("GET /_ping", 120000),
       "Timeout error: no reply from the Docker Engine within 120 s",
       "Timeout { request: \"GET /_ping\", millis: 120000 }"},
      {EngineError::timeout("GET /_ping", 50),
       "Timeout error: no reply from the Docker Engine within 50 ms",
       "Timeout { request: \"GET /_ping\", millis: 50 }"},
      {EngineError::io("POST /v1.41/containers/c/wait", reset),
       "Error in the connection to the Docker Engine: Connection reset by peer",
       "Io { request: \"POST /v1.41/containers/c/wait\", code: 104, message: \"Connection reset by "
       "peer\" }"},
      {EngineError::invalid_host("tcp://1.2.3.4:2375", "only unix:// sockets are supported"),
       "Unsupported Docker host \"tcp://1.2.3.4:2375\": only unix:// sockets are supported",
       "InvalidHost { host: \"tcp://1.2.3.4:2375\", reason: \"only unix:// sockets are "
       "supported\" }"},
      {EngineError::invalid_api_version("latest"),
       "Invalid Docker API version \"latest\": expected MAJOR.MINOR, such as 1.41",
       "InvalidApiVersion { version: \"latest\" }"},
      {EngineError::stream("manifest unknown"), "Docker stream error: manifest unknown",
       "Stream { message: \"manifest unknown\" }"},
      {EngineError::decode("missing field `Id`"),
       "Failed to decode the Docker Engine's reply: missing field `Id`",
       "Decode { message: \"missing field `Id`\" }"},
  };
  // Checking display() and fmt's default form against one text keeps the formatter and the method
  // from drifting apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // The alternate form indents each field by four spaces and ends it with a comma.
  EXPECT_EQ(fmt::format("{:#?}", EngineError::stream("x")), "Stream {\n    message: \"x\",\n}");
}

TEST(EngineError, ValueThrowsTheDisplayText) {
  // Assigning the error itself makes the Result hold its error side, so value() has nothing to
  // return.
  base::Result<int, EngineError> failed = EngineError::stream("boom");
  try {
    (void)failed.value();
    FAIL() << "no throw";
  } catch (const base::ResultError& e) {
    EXPECT_STREQ(e.what(), "Docker stream error: boom");
  }
}

}  // namespace
}  // namespace engine

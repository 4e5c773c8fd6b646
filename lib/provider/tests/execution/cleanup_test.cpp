// The clean-up of finished containers against the real Docker Engine, on virtual wall
// time set from the engine's own finish times. It looks at every labelled container of
// the engine, so it runs alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/finished_at.h"
#include "files_fixture.h"
#include "provider/execution/cleanup.h"

namespace provider::execution::testing {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ::testing::Contains;
using ::testing::Not;

constexpr std::string_view kTarget = "provider::engine::docker::container";
constexpr const char* kJobLabel = R"({"vorncompute":"job-1"})";

class CleanupTest : public FilesFixture {
 protected:
  // The container's finish time as a wall-clock instant.
  base::Clock::WallTime finished_at(const std::string& id) {
    auto inspected = inspect(id);
    const auto* text = inspected.find("State")->find("FinishedAt");
    auto instant = engine::parse_rfc3339(text ? text->as_string() : "").value();
    return base::Clock::WallTime(std::chrono::duration_cast<base::Clock::WallTime::duration>(
        std::chrono::seconds(instant.seconds) + std::chrono::nanoseconds(instant.nanos)));
  }

  base::Result<void, ProviderError> cleanup_at(base::Clock::WallTime now) {
    base::VirtualClock at(now);
    log->clear();
    auto engine_settings = settings().engine;  // the run refers to it until its end
    auto run = cleanup_finished_containers(engine_settings, at);
    return base::spawn(run_time.executor(), std::move(run)).join_blocking().value();
  }

  std::vector<std::string> messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log->entries()) {
      if (e.target == kTarget && e.level == level) out.push_back(e.message);
    }
    return out;
  }
};

TEST_F(CleanupTest, RemovesExactlyTheExitedLabelledContainersPastTheGracePeriod) {
  // `older` finishes before `newer`, so at newer's finish + 60 s older is past it.
  std::string older = make_container("true", true, kJobLabel);
  std::string newer = make_container("true", true, kJobLabel);
  std::string running = make_container("sleep 1000", false, kJobLabel);
  ASSERT_TRUE(engine("POST", "/containers/" + running + "/start"));
  std::string created = make_container("true", false, kJobLabel);
  std::string unlabelled = make_container("true");
  auto older_end = finished_at(older);
  auto newer_end = finished_at(newer);
  ASSERT_LT(older_end, newer_end);

  // Both finish times lie ahead: nothing goes, and each says why.
  auto early = cleanup_at(older_end - std::chrono::seconds(5));
  ASSERT_TRUE(early) << early.error().display();
  for (const auto& id : {older, newer}) {
    EXPECT_THAT(messages(Level::Warn),
                Contains("Failed to calculate time passed for container " + id +
                         ": Source duration value is out of range for the target type"));
  }
  EXPECT_TRUE(exists(older));

  // Exactly 60 s after its finish the newer one stays; the older one goes.
  auto on_the_mark = cleanup_at(newer_end + std::chrono::seconds(60));
  ASSERT_TRUE(on_the_mark) << on_the_mark.error().display();
  EXPECT_FALSE(exists(older));
  EXPECT_TRUE(exists(newer));
  EXPECT_THAT(messages(Level::Info), Contains("Removing container " + older));
  EXPECT_THAT(messages(Level::Info), Not(Contains("Removing container " + newer)));

  auto just_after = cleanup_at(newer_end + std::chrono::seconds(60) + std::chrono::nanoseconds(1));
  ASSERT_TRUE(just_after) << just_after.error().display();
  EXPECT_FALSE(exists(newer));
  EXPECT_THAT(messages(Level::Info), Contains("Removing container " + newer));

  // Running, never started, and unlabelled containers are not the clean-up's.
  for (const auto& id : {running, created, unlabelled}) EXPECT_TRUE(exists(id)) << id;
  EXPECT_TRUE(messages(Level::Error).empty());
}

// A container the clean-up removes takes its working directories with it; one it keeps
// keeps them.
TEST_F(CleanupTest, RemovedContainersTakeTheirWorkDirs) {
  std::string gone = make_container("echo g > /g.txt", true, kJobLabel);
  std::string kept = make_container("echo k > /k.txt", true, kJobLabel);
  for (const auto& [id, path] : {std::pair{gone, "/g.txt"}, std::pair{kept, "/k.txt"}}) {
    ASSERT_EQ(outcome_of(vornlib::messages::DockerCommand{
                  vornlib::messages::DockerCommand::CopyFromContainer{id, kBucketId, "out", path}}),
              "Ok");
  }
  auto gone_end = finished_at(gone);
  auto kept_end = finished_at(kept);
  ASSERT_LT(gone_end, kept_end);
  auto cleaned = cleanup_at(kept_end + std::chrono::seconds(60));
  ASSERT_TRUE(cleaned) << cleaned.error().display();
  EXPECT_FALSE(exists(gone));
  EXPECT_FALSE(fs::exists(work_dir(gone)));
  EXPECT_TRUE(exists(kept));
  EXPECT_TRUE(fs::is_regular_file(work_dir(kept) / "k.txt"));
  EXPECT_TRUE(messages(Level::Error).empty());
}

}  // namespace
}  // namespace provider::execution::testing

// The GTK shell in this process, on the display of with-desktop.sh: the changes that the
// tray's handlers ask for from other threads while the toolkit's loop ends and after it
// has ended (a stop signal ends it while a click or a pause end is being handled).
#include <glib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/run_time.h"
#include "base/task.h"
#include "tray_fixture.h"
#include "ui/desktop_libraries.h"
#include "ui/gtk_tray.h"
#include "ui/icon.h"
#include "ui/tray.h"

namespace vorn_desktop::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEnded = "the tray has ended";

std::unique_ptr<GtkTray> start_tray() {
  auto tray = GtkTray::start(build_full_tray_menu(), kFallbackIconName, [](TrayEvent) {});
  EXPECT_TRUE(tray) << (tray ? "" : tray.error().message);
  return tray ? std::move(*tray) : nullptr;
}

// Runs `work` on a thread of its own; false when it has not ended within `limit`. A
// thread that has not ended is left behind: it waits for what will never come.
bool ends_within(std::function<void()> work, std::chrono::milliseconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([work = std::move(work), ended] {
    work();
    ended->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

base::Result<bool, TrayError> retitle(GtkTray& tray, std::string title) {
  base::RunTime run_time(1);
  return run_time.block_on(tray.set_item_title("resume", std::move(title)));
}

base::Result<void, TrayError> mark(GtkTray& tray) {
  base::RunTime run_time(1);
  return run_time.block_on(tray.set_item_checked("weekends", true));
}

TEST(GtkTrayEnd, AChangeAskedForAfterTheLoopEndedIsRefusedAtOnce) {
  auto tray = start_tray();
  ASSERT_TRUE(tray);
  tray->quit();
  tray->run();
  std::optional<base::Result<bool, TrayError>> titled;
  std::optional<base::Result<void, TrayError>> marked;
  ASSERT_TRUE(ends_within(
      [&] {
        titled = retitle(*tray, "Resume (Paused - indefinitely)");
        marked = mark(*tray);
      },
      10s))
      << "a change asked for after the loop's end never came back";
  ASSERT_FALSE(*titled);
  EXPECT_EQ(titled->error().message, kEnded);
  ASSERT_FALSE(*marked);
  EXPECT_EQ(marked->error().message, kEnded);
}

// The change is asked for from another thread while the loop's last turn runs: the loop
// ends before the change has had a turn of its own.
TEST(GtkTrayEnd, AChangeAskedForWhileTheLoopEndsIsNotLeftWaiting) {
  auto tray = start_tray();
  ASSERT_TRUE(tray);
  struct Last {
    GtkTray* tray;
    std::promise<void> asking;
    std::optional<base::Result<bool, TrayError>> titled;
    std::thread changer;
  } last{tray.get(), {}, std::nullopt, {}};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* last = static_cast<Last*>(data);
        auto asked = last->asking.get_future();
        last->changer = std::thread([last] {
          // Driven on this thread: once the context has nothing more to run, the change
          // has been asked for and waits for its result.
          boost::asio::io_context io;
          auto asking =
              base::spawn(io.get_executor(),
                          last->tray->set_item_title("resume", "Resume (Paused - 0h 29m 59s)"));
          io.poll();
          last->asking.set_value();
          io.restart();
          io.run();
          last->titled = asking.join_blocking().value();
        });
        asked.wait();
        // The change is queued; the loop ends within this turn.
        desktop::loaded_tray_libraries()->main_quit();
        return G_SOURCE_REMOVE;
      },
      &last);
  tray->run();
  ASSERT_TRUE(ends_within([&] { last.changer.join(); }, 10s))
      << "a change asked for while the loop ended never came back";
  // Queued before the end it is made; queued after it, refused.
  ASSERT_TRUE(last.titled);
  EXPECT_TRUE(*last.titled ? **last.titled : last.titled->error().message == kEnded);
}

// The handlers above the shell: a timed pause whose end falls due after the loop ended
// holds TrayState while it retitles Resume, and a click handled after the end waits for
// TrayState. Both must end, or the tray's shut-down waits for them for ever.
TEST(GtkTrayEnd, APauseEndAndAClickAfterTheLoopEndedBothEnd) {
  auto tray = start_tray();
  ASSERT_TRUE(tray);
  base::VirtualClock clock;
  testing::TrayFixture fixture(clock, {}, tray.get());
  std::thread clicker([&] {
    fixture.click("pause_0");
    tray->quit();
  });
  tray->run();
  clicker.join();
  EXPECT_FALSE(fixture.enabled());
  EXPECT_TRUE(fixture.err().empty());

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30min);
  EXPECT_TRUE(fixture.wait_enabled(true));
  ASSERT_TRUE(ends_within([&] { fixture.click("pause_1"); }, 10s))
      << "a click after the loop's end never ended";
  EXPECT_FALSE(fixture.enabled());
  // The worker was paused and resumed; only the menu, gone with the loop, was not changed.
  EXPECT_EQ(fixture.err(),
            (std::vector<std::string>{std::string(kEnded) + "\n", std::string(kEnded) + "\n"}));
}

}  // namespace
}  // namespace vorn_desktop::ui

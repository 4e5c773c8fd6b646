// The GTK shell in this process, on the display of with-desktop.sh: the changes that the
// tray's handlers ask for from other threads while the toolkit's loop ends and after it
// has ended (a stop signal ends it while a click or a pause end is being handled).
#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/run_time.h"
#include "base/task.h"
#include "base/walled.h"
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

// Activates the menu item titled `label` as a click on it does, on this thread: the
// toolkit's own functions, found in the library the tray loaded (the tests link GLib
// only). Every menu lies in a toplevel window of its own.
void activate(const std::string& label) {
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(gtk, nullptr);
  const auto find = [gtk](const char* name) {
    void* f = ::dlsym(gtk, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  };
  const auto toplevels = reinterpret_cast<GList* (*)()>(find("gtk_window_list_toplevels"));
  const auto menu_type = reinterpret_cast<GType (*)()>(find("gtk_menu_get_type"));
  const auto bin_child = reinterpret_cast<gpointer (*)(gpointer)>(find("gtk_bin_get_child"));
  const auto children = reinterpret_cast<GList* (*)(gpointer)>(find("gtk_container_get_children"));
  const auto title = reinterpret_cast<const char* (*)(gpointer)>(find("gtk_menu_item_get_label"));
  const auto click = reinterpret_cast<void (*)(gpointer)>(find("gtk_menu_item_activate"));
  gpointer found = nullptr;
  GList* windows = toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    gpointer menu = bin_child(w->data);
    if (menu == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(menu, menu_type())) continue;
    GList* items = children(menu);
    for (GList* i = items; i != nullptr && found == nullptr; i = i->next) {
      const char* text = title(i->data);
      if (text != nullptr && label == text) found = i->data;
    }
    g_list_free(items);
  }
  g_list_free(windows);
  ASSERT_NE(found, nullptr) << "no menu item " << label;
  click(found);
}

// A click whose handler throws is logged and lost; GLib's signal emission never sees the
// exception, and the next click arrives.
TEST(GtkTrayWalls, AClickWhoseHandlerThrowsIsLoggedAndTheNextArrives) {
  base::log::ScopedCapture capture;
  std::vector<std::string> clicks;
  bool throw_next = true;
  auto tray = GtkTray::start(build_full_tray_menu(), kFallbackIconName, [&](TrayEvent event) {
    if (std::exchange(throw_next, false)) throw std::bad_alloc();
    clicks.push_back(std::get<MenuClick>(event).id);
  });
  ASSERT_TRUE(tray) << tray.error().message;
  activate("About");
  activate("About");
  EXPECT_EQ(clicks, std::vector<std::string>{"about"});
  EXPECT_THAT(capture.sink().messages(base::log::Level::Error),
              ::testing::Contains("Tray: the click on about failed: std::bad_alloc"));
}

// A change of the menu that throws on the toolkit's thread comes back to its asker as an
// error; the loop goes on and makes the next one.
TEST(GtkTrayWalls, AChangeThatThrowsIsItsAskersError) {
  auto tray = start_tray();
  ASSERT_TRUE(tray);
  std::optional<base::Result<bool, TrayError>> failed;
  std::optional<base::Result<bool, TrayError>> made;
  std::thread changer([&] {
    {
      base::fault_point::Armed armed("tray change");
      failed = retitle(*tray, "Resume (Paused - indefinitely)");
    }
    made = retitle(*tray, "Resume");
    tray->quit();
  });
  tray->run();
  changer.join();
  ASSERT_TRUE(failed && made);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message, "the menu could not be changed: std::bad_alloc");
  ASSERT_TRUE(*made) << made->error().message;
  EXPECT_TRUE(**made);
}

}  // namespace
}  // namespace vorn_desktop::ui

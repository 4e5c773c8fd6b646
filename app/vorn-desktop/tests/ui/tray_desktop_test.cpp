// The tray of the running agent on a display, driven as a desktop's tray host would:
// the item registers with our StatusNotifierWatcher, its menu is read over dbusmenu
// (GetLayout) and clicked (Event "clicked"). Runs under with-desktop.sh, which gives it
// Xvfb and a D-Bus session of its own; the agent is the program in VORN_TRAY_PROGRAM.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fake_server.h"
#include "test_support/file_wait.h"
#include "test_support/process.h"
#include "test_support/status_notifier_watcher.h"
#include "test_support/temp_dir.h"
#include "ui/icon.h"

namespace {

using namespace std::chrono_literals;
using vorn_desktop::ui::IconPixels;

// A menu node as dbusmenu exports it.
struct Node {
  int id = 0;
  std::string label;
  std::string type;         // "separator" or empty
  std::string toggle_type;  // "checkmark" or empty
  int toggle_state = -1;
  bool visible = true;
  bool enabled = true;
  bool submenu = false;
  std::vector<Node> children;
};

Node read_node(GVariant* layout) {
  Node node;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &node.id, &props, &children);
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, props);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string name = key;
    if (name == "label") node.label = g_variant_get_string(value, nullptr);
    if (name == "type") node.type = g_variant_get_string(value, nullptr);
    if (name == "toggle-type") node.toggle_type = g_variant_get_string(value, nullptr);
    if (name == "toggle-state") node.toggle_state = g_variant_get_int32(value);
    if (name == "visible") node.visible = g_variant_get_boolean(value);
    if (name == "enabled") node.enabled = g_variant_get_boolean(value);
    if (name == "children-display") {
      node.submenu = std::string(g_variant_get_string(value, nullptr)) == "submenu";
    }
    g_variant_unref(value);
  }
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    node.children.push_back(read_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return node;
}

// "---" for a separator, "[title" ... "]" around a submenu, "title (check)" for a toggle.
void describe(const std::vector<Node>& nodes, std::vector<std::string>& out) {
  for (const Node& n : nodes) {
    EXPECT_TRUE(n.visible) << n.label;
    EXPECT_TRUE(n.enabled) << n.label;
    if (n.type == "separator") {
      out.push_back("---");
    } else if (n.submenu || !n.children.empty()) {
      out.push_back("[" + n.label);
      describe(n.children, out);
      out.push_back("]");
    } else {
      out.push_back(n.label + (n.toggle_type == "checkmark" ? " (check)" : ""));
    }
  }
}

const Node* find_label(const std::vector<Node>& nodes, const std::string& prefix) {
  for (const Node& n : nodes) {
    if (n.label.rfind(prefix, 0) == 0 && n.children.empty()) return &n;
    if (const Node* found = find_label(n.children, prefix)) return found;
  }
  return nullptr;
}

// The agent with its tray, started in a folder of its own and stopped by its PID.
class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network's server, for the worker beside the tray.
    using test_support::Reply;
    server_.on("POST", "/client/validate").reply(Reply::json(200, R"({"update_required":false})"));
    server_.on("POST", "/auth/login").reply(Reply::json(200, R"({"token":"t1"})"));
    server_.on("POST", "/nodes/register")
        .reply(
            Reply::json(200, R"({"version":"V021","id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})"));
    server_.on("POST", "/nodes/*/update-status").reply(Reply::empty(200));
    server_.on("POST", "/nodes/*/update-capabilities").reply(Reply::empty(200));
    server_.on("GET", "/nodes/*/commands/queue")
        .reply(Reply::json(200, R"({"version":"V023","context":null})"));

    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr) << "no session bus: run this under with-desktop.sh";
    // Before the agent starts, so that no signal of its menu goes unseen.
    menu_context_ = g_main_context_new();
    g_main_context_push_thread_default(menu_context_);
    menu_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.dbusmenu", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer self) { ++static_cast<TrayDesktop*>(self)->menu_signals_; },
        this, nullptr);
    g_main_context_pop_thread_default(menu_context_);
    watcher_.emplace();
    for (const char* dir : {"home", "config", "data", "run", "resources", "bin"}) {
      std::filesystem::create_directories(temp_.path() / dir);
    }
    // A recording opener first on PATH: one line per opened path.
    test_support::write_file(
        temp_.path() / "bin" / "xdg-open",
        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_file().string() + "\"\n");
    std::filesystem::permissions(temp_.path() / "bin" / "xdg-open",
                                 std::filesystem::perms::owner_all);
    icon_ = vorn_desktop::ui::builtin_icon();
    for (std::size_t i = 0; i < icon_.rgba.size(); i += 4) icon_.rgba[i] ^= 0x5a;  // not built-in
    ASSERT_TRUE(vorn_desktop::ui::write_png_file(icon_, temp_.path() / "resources" / "icon.png"));
  }

  void TearDown() override {
    child_.reset();
    watcher_.reset();
    if (menu_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, menu_subscription_);
    if (menu_context_ != nullptr) {
      while (g_main_context_iteration(menu_context_, FALSE)) {
      }
      g_main_context_unref(menu_context_);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  std::filesystem::path opened_file() const { return temp_.path() / "opened.txt"; }
  std::filesystem::path config_dir() const {
    return temp_.path() / "config" / "Vorn Compute" / "config";
  }
  std::filesystem::path data_dir() const { return temp_.path() / "data" / "Vorn Compute" / "data"; }

  // Starts the agent in a folder of its own, so that "../resources/icon.png" is ours.
  // `extra` replaces inherited variables; an empty value removes one.
  void start(std::map<std::string, std::string> extra = {}, std::vector<std::string> args = {}) {
    const char* program = std::getenv("VORN_TRAY_PROGRAM");
    ASSERT_NE(program, nullptr) << "VORN_TRAY_PROGRAM names the agent";
    auto env = test_support::current_environment();
    env["HOME"] = (temp_.path() / "home").string();
    env["XDG_CONFIG_HOME"] = (temp_.path() / "config").string();
    env["XDG_DATA_HOME"] = (temp_.path() / "data").string();
    env["PATH"] = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
    env["VORN_COMPUTE_SERVER_ADDRESS"] = server_.base_url();
    env["VORN_USER_EMAIL"] = "provider@example.com";
    env["VORN_USER_PASSWORD"] = "secret";
    env["VORN_COMPUTE_USE_GPU"] = "false";
    env["DOCKER_HOST"] = "unix://" + (temp_.path() / "no-engine.sock").string();
    env["NO_COLOR"] = "1";
    for (const auto& [name, value] : extra) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child starts in the working folder of this process.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(temp_.path() / "run");
    child_.emplace(test_support::ChildProcess::start(argv, env, output_file().string()));
    std::filesystem::current_path(previous);
  }

  std::filesystem::path output_file() const { return temp_.path() / "output.txt"; }
  std::string output() const { return test_support::read_file(output_file()); }
  bool printed(const std::string& line) {
    return test_support::wait_for_file(
        output_file(),
        [&](const std::string& out) { return out.find(line + "\n") != std::string::npos; }, 20s);
  }

  // Waits until `done` holds for the menu, looking again each time the menu has signalled
  // a change (its layout, or properties of its items) over the bus.
  bool menu_shows(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::uint64_t seen = menu_signals_;
      if (done()) return true;
      while (menu_signals_ == seen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Bounds the iteration below, which otherwise returns once a signal came.
        GSource* bound = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(
            bound, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(bound, menu_context_);
        g_main_context_iteration(menu_context_, TRUE);
        g_source_destroy(bound);
        g_source_unref(bound);
      }
    }
  }

  // The item's bus name and path once it has registered and its menu answers: the
  // indicator may register the item a moment before it exports the menu.
  void wait_for_item() {
    auto item = watcher_->wait_for_item(20s);
    ASSERT_TRUE(item) << "the agent's tray item did not register; output:\n" << output();
    item_ = *item;
    ASSERT_TRUE(menu_shows([&] { return menu_answers(); }))
        << "the agent's tray menu did not answer; output:\n"
        << output();
  }

  bool menu_answers() {
    const std::string menu = item_text("Menu");
    const char* none[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), path.c_str(), interface, method, parameters,
        G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(result, nullptr) << method << ": " << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return result;
  }

  GVariant* item_property(const char* name) {
    GVariant* reply = call(item_.object_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string item_text(const char* name) {
    GVariant* value = item_property(name);
    if (value == nullptr) return "<none>";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "<not a text>";
    g_variant_unref(value);
    return text;
  }

  std::vector<Node> layout() {
    const std::string menu = item_text("Menu");
    const char* none[] = {nullptr};
    GVariant* reply = call(menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (reply == nullptr) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Node node = read_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return node.children;
  }

  // Clicks the item whose label begins with `label`.
  void click(const std::string& label) {
    const Node* node = find_label(layout_now_ = layout(), label);
    ASSERT_NE(node, nullptr) << "no menu item " << label;
    GVariant* reply =
        call(item_text("Menu"), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", node->id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (reply != nullptr) g_variant_unref(reply);
  }

  // Clicks an item that ends the process: it may be gone before it answers the click, so
  // a reply that never comes is no failure; the process's exit tells what the click did.
  void click_to_end(const std::string& label) {
    const Node* node = find_label(layout_now_ = layout(), label);
    ASSERT_NE(node, nullptr) << "no menu item " << label;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), item_text("Menu").c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", node->id, "clicked", g_variant_new_int32(0), 0u),
        G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  // Until the label of the item whose label begins with `prefix` reads `want`.
  bool label_becomes(const std::string& prefix, const std::string& want) {
    return menu_shows([&] {
      auto nodes = layout();
      const Node* node = find_label(nodes, prefix);
      return node != nullptr && node->label == want;
    });
  }
  bool toggle_becomes(const std::string& label, int state) {
    return menu_shows([&] {
      auto nodes = layout();
      const Node* node = find_label(nodes, label);
      return node != nullptr && node->toggle_state == state;
    });
  }

  // The node statuses the worker reported, in order.
  std::vector<std::string> statuses() const { return statuses_in(server_.requests()); }
  static std::vector<std::string> statuses_in(
      const std::vector<test_support::RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests) {
      if (request.path.find("/update-status") == std::string::npos) continue;
      for (const char* status : {"Ready", "Hibernated", "NotResponding", "Offline"}) {
        if (request.body.find(std::string("\"") + status + "\"") != std::string::npos) {
          out.push_back(status);
        }
      }
    }
    return out;
  }
  bool reported(const std::string& status, std::size_t after = 0) const {
    return server_.wait_until(
        [&](const std::vector<test_support::RecordedRequest>& requests) {
          auto all = statuses_in(requests);
          return std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(after, all.size())),
                           all.end(), status) != all.end();
        },
        20s);
  }

  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    return child_->wait_for_exit(limit);
  }

  test_support::TempDir temp_;
  test_support::FakeServer server_;
  GDBusConnection* bus_ = nullptr;
  std::optional<test_support::StatusNotifierWatcher> watcher_;
  test_support::StatusNotifierWatcher::Item item_;
  IconPixels icon_;
  std::optional<test_support::ChildProcess> child_;  // killed by its PID if still running
  std::vector<Node> layout_now_;
  GMainContext* menu_context_ = nullptr;  // where the menu's signals are counted
  guint menu_subscription_ = 0;
  std::uint64_t menu_signals_ = 0;  // on this thread only
};

// Whether the process maps a library whose file name begins with `prefix`.
bool maps_library(int pid, const std::string& prefix) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos &&
        std::filesystem::path(line.substr(slash)).filename().string().starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

TEST_F(TrayDesktop, ShowsItsIconAndTheWholeMenu) {
  start();
  wait_for_item();
  // The executable links none of them: the tray loaded them when it started.
  for (const char* library :
       {"libgtk-3.so", "libgdk_pixbuf-2.0.so", "libayatana-appindicator3.so"}) {
    EXPECT_TRUE(maps_library(child_->pid(), library)) << library;
  }
  EXPECT_EQ(item_text("Status"), "Active");
  EXPECT_EQ(item_text("Title"), "Vorn Compute");
  EXPECT_EQ(item_text("Id"), "vorn-desktop");

  // The icon is our picture, handed over as a PNG file at an absolute path.
  const std::filesystem::path icon = item_text("IconName");
  EXPECT_TRUE(icon.is_absolute()) << icon;
  EXPECT_EQ(icon, data_dir() / "tray-icon.png");
  auto shown = vorn_desktop::ui::decode_png_file(icon);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rgba, icon_.rgba);

  std::vector<std::string> lines;
  describe(layout(), lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"About",
                                             "---",
                                             "Open Logs",
                                             "---",
                                             "[Schedule",
                                             "Always",
                                             "After Hours",
                                             "Nightly",
                                             "---",
                                             "Work Hours (8AM - 5PM) (check)",
                                             "After Work (5PM - Midnight) (check)",
                                             "Nightly (Midnight - 8AM) (check)",
                                             "Weekends (check)",
                                             "---",
                                             "Open Config",
                                             "]",
                                             "[Pause",
                                             "Pause for 30m",
                                             "Pause for 4hr",
                                             "Pause for 8hr",
                                             "Pause indefinitely",
                                             "---",
                                             "Resume",
                                             "]",
                                             "---",
                                             "Configuration",
                                             "---",
                                             "Quit"}));
}

TEST_F(TrayDesktop, PauseRetitlesResumeAndResumeRestoresIt) {
  start();
  wait_for_item();
  click("Pause for 30m");
  EXPECT_TRUE(printed("Pausing operations for 0h 30m 0s")) << output();
  EXPECT_TRUE(label_becomes("Resume", "Resume (Paused - 0h 29m 59s)"));
  click("Pause indefinitely");
  EXPECT_TRUE(printed("Pausing operations for indefinitely")) << output();
  EXPECT_TRUE(label_becomes("Resume", "Resume (Paused - indefinitely)"));
  click("Resume");
  EXPECT_TRUE(label_becomes("Resume", "Resume"));
}

TEST_F(TrayDesktop, ScheduleChoicesRewriteTheFileAndMarkTheToggle) {
  start();
  wait_for_item();
  const auto file = config_dir() / "schedule.yml";
  click("Work Hours (8AM - 5PM)");
  EXPECT_TRUE(printed("Selected schedule option: Work Hours (8AM - 5PM)")) << output();
  EXPECT_TRUE(toggle_becomes("Work Hours (8AM - 5PM)", 1));
  EXPECT_TRUE(test_support::wait_for_file(file, [](const std::string& text) {
    return text.find("17:00:00") != std::string::npos && text.find("00:00:00") == std::string::npos;
  })) << test_support::read_file(file);

  // The union of two toggles is no preset: the shell's own mark on After Work and the
  // one on Work Hours are both taken off, and setting them is no click.
  click("After Work (5PM - Midnight)");
  EXPECT_TRUE(printed("Selected schedule option: After Work (5PM - Midnight)")) << output();
  EXPECT_TRUE(toggle_becomes("After Work (5PM - Midnight)", 0));
  EXPECT_TRUE(toggle_becomes("Work Hours (8AM - 5PM)", 0));

  click("Nightly");  // the preset: the file changes, the marks stay
  EXPECT_TRUE(test_support::wait_for_file(file, [](const std::string& text) {
    return text.find("08:00:00") != std::string::npos && text.find("17:00:00") == std::string::npos;
  })) << test_support::read_file(file);
  EXPECT_TRUE(toggle_becomes("Nightly (Midnight - 8AM)", 0));

  // Nightly set the flag of its toggle: Work Hours now saves the union of both, which is
  // no preset, so no toggle is marked; a second click saves work hours alone again.
  click("Work Hours (8AM - 5PM)");
  EXPECT_TRUE(toggle_becomes("Work Hours (8AM - 5PM)", 0));
  EXPECT_TRUE(
      printed("Selected schedule option: After Work (5PM - Midnight)\n"
              "Selected schedule option: Work Hours (8AM - 5PM)"))
      << output();
  click("Work Hours (8AM - 5PM)");
  EXPECT_TRUE(toggle_becomes("Work Hours (8AM - 5PM)", 1));

  // Marks set from code are no clicks: four toggle clicks printed four lines. A click
  // taken for one would be handled before a last click of our own, which prints.
  click("Pause for 30m");
  EXPECT_TRUE(printed("Pausing operations for 0h 30m 0s")) << output();
  const std::string out = output();
  std::size_t lines = 0;
  for (auto at = out.find("Selected schedule option: "); at != std::string::npos;
       at = out.find("Selected schedule option: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << out;
}

TEST_F(TrayDesktop, OpenLogsAndBothConfigurationItemsOpenTheirPaths) {
  start();
  wait_for_item();
  click("Open Logs");
  click("Configuration");
  click("Open Config");
  // The openers run side by side, so their lines may come in any order.
  const std::vector<std::string> want = {(config_dir() / "schedule.yml").string(),
                                         (config_dir() / "schedule.yml").string(),
                                         (data_dir() / "logs").string()};
  auto opened = [&](const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream text(content);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_TRUE(test_support::wait_for_file(
      opened_file(), [&](const std::string& content) { return opened(content) == want; }, 20s))
      << test_support::read_file(opened_file());
}

TEST_F(TrayDesktop, QuitEndsTheProcessWithStatusZero) {
  start();
  wait_for_item();
  click("Pause for 8hr");
  EXPECT_TRUE(printed("Pausing operations for 8h 0m 0s"));
  click_to_end("Quit");
  EXPECT_EQ(exit_status(20s), 0) << output();
}

TEST_F(TrayDesktop, AJpegNamedIconPngGivesTheBuiltInIcon) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  gdk_pixbuf_fill(picture, 0x336699ff);
  const auto path = temp_.path() / "resources" / "icon.png";
  ASSERT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "jpeg", nullptr, nullptr));
  g_object_unref(picture);
  start();
  wait_for_item();
  auto shown = vorn_desktop::ui::decode_png_file(item_text("IconName"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rgba, vorn_desktop::ui::builtin_icon().rgba);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An icon that cannot be written to the data folder (here a folder stands in its file's
// place) goes to the runtime folder; the tray runs as ever, with one warning.
TEST_F(TrayDesktop, AnIconThatCannotBeWrittenGoesToTheRuntimeFolder) {
  std::filesystem::create_directories(data_dir() / "tray-icon.png" / "keep");
  start({}, {"-v"});
  wait_for_item();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  const std::filesystem::path icon = item_text("IconName");
  EXPECT_EQ(icon, std::filesystem::path(runtime) / "vorn-desktop-tray-icon.png");
  auto shown = vorn_desktop::ui::decode_png_file(icon);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rgba, icon_.rgba);
  EXPECT_EQ(occurrences(output(), " WARN vorn_desktop: Tray icon: cannot write "), 1u) << output();
  click("Pause for 30m");
  EXPECT_TRUE(printed("Pausing operations for 0h 30m 0s")) << output();
}

// With no runtime folder either, the indicator is given a theme icon by name.
TEST_F(TrayDesktop, AnIconThatCannotBeWrittenAnywhereIsShownByName) {
  std::filesystem::create_directories(data_dir() / "tray-icon.png" / "keep");
  start({{"XDG_RUNTIME_DIR", ""}}, {"-v"});
  wait_for_item();
  EXPECT_EQ(item_text("IconName"), "network-server");
  EXPECT_EQ(occurrences(output(), " WARN vorn_desktop: Tray icon: "), 1u) << output();
  EXPECT_NE(output().find("the theme icon network-server is shown instead"), std::string::npos)
      << output();
}

// An opener that starts and then fails is told of: Open Logs on standard error, the
// configuration items as a warning of the configuration store.
TEST_F(TrayDesktop, AnOpenerThatFailsIsReported) {
  test_support::write_file(
      temp_.path() / "bin" / "xdg-open",
      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_file().string() + "\"\nexit 4\n");
  start({}, {"-v"});
  wait_for_item();
  click("Open Logs");
  EXPECT_TRUE(printed("Failed to open logs directory: xdg-open exited with status 4")) << output();
  click("Configuration");
  EXPECT_TRUE(
      printed(" WARN config::config::all_configs: Error opening schedule config: xdg-open "
              "exited with status 4"))
      << output();
}

TEST_F(TrayDesktop, NoDisplayIsAFatalStop) {
  start({{"DISPLAY", ""}});
  EXPECT_EQ(exit_status(20s), 101) << output();
  EXPECT_NE(output().find("The tray application cannot be run: cannot open the display"),
            std::string::npos)
      << output();
}

TEST_F(TrayDesktop, NoSessionBusIsAFatalStop) {
  start({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_.path() / "no-bus").string()}});
  EXPECT_EQ(exit_status(20s), 101) << output();
  EXPECT_NE(output().find("The tray application cannot be run: no D-Bus session bus: "),
            std::string::npos)
      << output();
}

// The worker beside the tray: a pause reports the node Hibernated, Resume brings it back.
TEST_F(TrayDesktop, PauseHibernatesTheNodeAndResumeWakesIt) {
  start();
  wait_for_item();
  ASSERT_TRUE(reported("Ready")) << output();
  click("Pause for 4hr");
  ASSERT_TRUE(reported("Hibernated")) << output();
  const std::size_t paused_at = statuses().size();
  click("Resume");
  EXPECT_TRUE(reported("Ready", paused_at)) << output();
}

// SIGTERM or SIGHUP in tray mode (the session ends) stops the worker; once the worker
// thread has ended the tray ends too and the process ends in order with status 0.
class TrayStop : public TrayDesktop, public ::testing::WithParamInterface<int> {};

TEST_P(TrayStop, EndsTheTrayOnceTheWorkerHasStopped) {
  start({}, {"-vv"});
  wait_for_item();
  ASSERT_TRUE(printed(" INFO provider::worker: Worker thread started")) << output();
  child_->signal(GetParam());
  EXPECT_EQ(exit_status(30s), 0) << output();
  const std::string out = output();
  const auto stopping = out.find(" INFO provider::worker: Stopping worker\n");
  const auto stopped = out.find(" INFO provider::worker: Worker thread stopped\n");
  const auto finished = out.find(" INFO vorn_desktop: Worked thread finished\n");
  ASSERT_NE(finished, std::string::npos) << out;
  EXPECT_LT(stopping, stopped) << out;
  EXPECT_LT(stopped, finished) << out;
}

// Clicks keep coming while the signal ends the tray: some are handled before the loop
// ends, the last ones after it. Each handler still ends, and so does the process.
TEST_P(TrayStop, ClicksRacingTheSignalStillLetTheProcessEnd) {
  start({}, {"-vv"});
  wait_for_item();
  ASSERT_TRUE(printed(" INFO provider::worker: Worker thread started")) << output();
  const std::string menu = item_text("Menu");
  std::vector<Node> nodes = layout();
  const Node* pause = find_label(nodes, "Pause for 30m");
  const Node* toggle = find_label(nodes, "Weekends");
  ASSERT_NE(pause, nullptr);
  ASSERT_NE(toggle, nullptr);
  const int ids[] = {pause->id, toggle->id};
  child_->signal(GetParam());
  // Until the process is gone; a loop that has ended answers no more (short time-outs).
  int clicks = 0;
  for (; clicks < 400 && child_->running(); ++clicks) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", ids[clicks % 2], "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 200, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  EXPECT_EQ(exit_status(30s), 0) << clicks << " clicks\n" << output();
  EXPECT_NE(output().find(" INFO vorn_desktop: Worked thread finished\n"), std::string::npos)
      << output();
}

INSTANTIATE_TEST_SUITE_P(Signals, TrayStop, ::testing::Values(SIGTERM, SIGHUP));

// A Ctrl-C stops the worker (the node goes offline) while the tray stays up and answers.
TEST_F(TrayDesktop, CtrlCStopsTheWorkerAndKeepsTheTray) {
  start({}, {"-vv"});
  wait_for_item();
  ASSERT_TRUE(reported("Ready")) << output();
  child_->signal(SIGINT);
  ASSERT_TRUE(reported("Offline")) << output();
  ASSERT_TRUE(printed(" INFO provider::worker: Worker thread stopped")) << output();
  // Well past the tray's 100 ms look at the worker: it would have ended by now.
  EXPECT_FALSE(exit_status(1500ms).has_value()) << output();
  click("Open Logs");
  EXPECT_TRUE(child_->running()) << output();
  child_->signal(SIGTERM);
  EXPECT_EQ(exit_status(30s), 0) << output();
  EXPECT_NE(output().find(" INFO vorn_desktop: Worked thread finished\n"), std::string::npos)
      << output();
}

}  // namespace

// A StatusNotifierWatcher of our own on the session bus, for tests of a tray icon: it
// takes the watcher's well-known name, accepts the items that register and tells which
// bus name and object path each one is at. It also says that a host is registered, so
// that items show themselves as they would on a desktop.
//
//   test_support::StatusNotifierWatcher watcher;          // bus from the environment
//   ... start the program with the tray icon ...
//   auto item = watcher.wait_for_item(std::chrono::seconds(20));
//   // item->bus_name, item->object_path: the org.kde.StatusNotifierItem object
//
// Thread-safety: the watcher serves the bus on a thread of its own; every member may be
// called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class StatusNotifierWatcher {
 public:
  struct Item {
    std::string bus_name;     // the unique name of the connection that registered it
    std::string object_path;  // where its org.kde.StatusNotifierItem object is
  };

  // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS and owns the name
  // org.kde.StatusNotifierWatcher; throws std::runtime_error when either fails.
  StatusNotifierWatcher();
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // The items registered so far, in order; an item registered twice is listed once.
  std::vector<Item> items() const;
  // The first item, once there is one; none after `timeout`.
  std::optional<Item> wait_for_item(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support

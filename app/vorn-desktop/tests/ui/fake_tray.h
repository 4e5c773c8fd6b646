// A tray shell for tests: holds the menu it was given, applies every change to it and
// records the changes in order; single changes can be made to fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/tray_shell.h"

namespace vorn_desktop::ui::testing {

class FakeTray final : public TrayHandle {
 public:
  explicit FakeTray(std::vector<MenuEntry> menu) : menu_(std::move(menu)) {}

  struct Change {
    enum class Kind { Title, Check } kind;
    std::string id;
    std::string title;     // Title
    bool checked = false;  // Check
    friend bool operator==(const Change&, const Change&) = default;
  };

  boost::asio::awaitable<base::Result<bool, TrayError>> set_item_title(std::string id,
                                                                       std::string title) override {
    std::lock_guard lock(mutex_);
    base::Result<bool, TrayError> result = false;
    if (fail_titles_) {
      result = TrayError{"retitle refused"};
    } else if (MenuEntry* item = find(menu_, id)) {
      item->title = title;
      changes_.push_back({Change::Kind::Title, id, title});
      result = true;
    }
    if (result && *result && on_change_) on_change_();
    co_return result;
  }

  boost::asio::awaitable<base::Result<void, TrayError>> set_item_checked(std::string id,
                                                                         bool checked) override {
    std::lock_guard lock(mutex_);
    base::Result<void, TrayError> result;
    MenuEntry* item = find(menu_, id);
    if (fail_checks_ || item == nullptr || !item->checkable) {
      result = TrayError{"check mark refused for " + id};
    } else {
      item->checked = checked;
      changes_.push_back({Change::Kind::Check, id, {}, checked});
      if (on_change_) on_change_();
    }
    co_return result;
  }

  // Called after each change made (under the tray's lock: it must not call the tray).
  void on_change(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(changed);
  }

  void fail_titles(bool fail) {
    std::lock_guard lock(mutex_);
    fail_titles_ = fail;
  }
  void fail_checks(bool fail) {
    std::lock_guard lock(mutex_);
    fail_checks_ = fail;
  }

  std::vector<Change> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  void clear_changes() {
    std::lock_guard lock(mutex_);
    changes_.clear();
  }
  // The menu as it stands after the changes.
  std::vector<MenuEntry> menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  std::optional<MenuEntry> item(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto& menu = const_cast<std::vector<MenuEntry>&>(menu_);
    MenuEntry* found = find(menu, id);
    return found ? std::optional<MenuEntry>(*found) : std::nullopt;
  }

 private:
  // The first item of `id` in menu order.
  static MenuEntry* find(std::vector<MenuEntry>& entries, const std::string& id) {
    for (MenuEntry& entry : entries) {
      if (entry.kind == MenuEntry::Kind::Item && entry.id == id) return &entry;
      if (entry.kind == MenuEntry::Kind::Submenu) {
        if (MenuEntry* found = find(entry.children, id)) return found;
      }
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<MenuEntry> menu_;
  std::vector<Change> changes_;
  std::function<void()> on_change_;
  bool fail_titles_ = false;
  bool fail_checks_ = false;
};

}  // namespace vorn_desktop::ui::testing

#pragma once
// A private session bus (a dbus-daemon of the test's own, on a socket in a
// temporary folder) and a small stand-in for a desktop's tray: it owns
// org.kde.StatusNotifierWatcher, takes the items that register, reads their
// properties and menus over the bus, and clicks them the way a tray's host
// does (Activate, ContextMenu, and the menu's "clicked" events).
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

struct sd_bus;

namespace tovan::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS; empty when the daemon didn't start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t daemon_ = -1;
  std::string address_;
};

struct MenuEntry {
  int32_t id = 0;
  std::string label;
  bool enabled = false;
  bool visible = false;
};

class TrayWatcher {
 public:
  // Connects to the bus and takes the watcher's name there.
  explicit TrayWatcher(const std::string& bus_address);
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;
  bool ready() const { return bus_ != nullptr; }

  // Serves the bus until an item has registered; its bus name, or "".
  std::string wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> registered() const { return items_; }

  // Reads of the item at k_item_path; on failure an empty value and a test failure.
  std::string string_property(const std::string& item, const char* name);
  bool bool_property(const std::string& item, const char* name);
  std::string object_property(const std::string& item, const char* name);
  // The tooltip's title; and the icon pixmaps as (width, height, byte count).
  std::string tooltip_title(const std::string& item);
  std::vector<std::tuple<int32_t, int32_t, size_t>> icon_pixmaps(const std::string& item);
  // The menu's items under the root, from GetLayout.
  std::vector<MenuEntry> menu(const std::string& item, const std::string& menu_path);
  // Calls the item's method with (0, 0); true when it answered without error.
  bool call_item(const std::string& item, const char* method);
  // Sends the menu's Event(id, "clicked", 0, 0); the error's name, "" when none.
  std::string click_menu(const std::string& item, const std::string& menu_path, int32_t id);

 private:
  sd_bus* bus_ = nullptr;
  void* slot_ = nullptr;
  std::vector<std::string> items_;
};

}  // namespace tovan::test

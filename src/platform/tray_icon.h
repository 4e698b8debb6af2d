#pragma once
// The tray icon on Linux desktops: a StatusNotifierItem on the user's session
// bus (interface org.kde.StatusNotifierItem at /StatusNotifierItem) with its
// menu over the D-Bus menu interface (com.canonical.dbusmenu at /MenuBar),
// through sd-bus. The desktop's StatusNotifierWatcher is told of the item; its
// host draws the icon, opens the menu on the right button and calls Activate
// on a left click.
//
// The bus is served on a thread of its own; the handlers are called there and
// must only queue work (the shell's user_* calls do). A watcher that is not
// there yet (a start at login, before the panel) or that restarts is waited
// for: the item registers whenever the watcher's name gets an owner.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace tovan::platform {

// A picture of width × height pixels, 8-bit red, green, blue and alpha each.
struct TrayPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct TrayIconOptions {
  TrayModel model;  // the tooltip and the menu's items, in order
  TrayPicture icon;
  // A chosen menu item's id.
  std::function<void(const std::string& item_id)> on_menu_item;
  // A left click (Activate) comes as left_up; a host that asks the item to
  // show its menu itself (ContextMenu) sends right_click.
  std::function<void(TrayIconEventKind kind)> on_icon;
  // Why there is no icon (no watcher on the bus), at most once per run; and
  // failures of the bus later on.
  std::function<void(std::string_view level, std::string_view text)> log;
  // The bus to use; empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS,
  // else $XDG_RUNTIME_DIR/bus).
  std::string bus_address;
};

inline constexpr std::string_view k_watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view k_item_path = "/StatusNotifierItem";
inline constexpr std::string_view k_menu_path = "/MenuBar";

class TrayIcon {
 public:
  // The item on the bus, registered with the watcher or waiting for one; an
  // error (one sentence) when there is no session bus or the item can't be
  // put on it.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> start(TrayIconOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The item's name on the bus ("org.kde.StatusNotifierItem-<pid>-1").
  const std::string& bus_name() const;

  struct Core;

 private:
  explicit TrayIcon(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace tovan::platform

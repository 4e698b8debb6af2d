/*
 * Puts a TrayIcon on a private session bus, with a TrayWatcher playing the desktop's tray, so that
 * the icon's properties and menu are read and clicked over D-Bus. What the icon reports comes back
 * through its handlers into a Seen, which the test body reads under the same mutex. The tests
 * differ in what is there when the icon starts: a tray, a bus with no tray yet, or no bus.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/tray_icon.h"
#include "support/tray_watcher.h"
#include "support/wait.h"

namespace tovan::platform {
namespace {

// What the icon handed to its handlers, from its bus thread.
struct Seen {
  // Guards the three vectors below, which the icon's thread fills while the test body reads them.
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<TrayIconEventKind> clicks;
  std::vector<std::string> log;
};

// The handlers keep a reference to seen, so it must outlive the icon. The tests declare it before
// the icon, and destruction in reverse order then ends the icon first.
TrayIconOptions options_for(Seen& seen, const std::string& bus) {
  return TrayIconOptions{
      .model = {.id = "tray",
                .tooltip = "Tovan Desktop",
                .items = {{"open", "Open Tovan Desktop"}, {"quit", "Quit (stops answering the phone)"}},
                .menu_on_left_click = false},
      .icon = {2, 1, {255, 0, 0, 255, 0, 0, 255, 128}},
      .on_menu_item =
          [&seen](const std::string& id) {
            std::lock_guard lock(seen.mutex);
            seen.items.push_back(id);
          },
      .on_icon =
          [&seen](TrayIconEventKind kind) {
            std::lock_guard lock(seen.mutex);
            seen.clicks.push_back(kind);
          },
      .log =
          [&seen](std::string_view level, std::string_view text) {
            std::lock_guard lock(seen.mutex);
            seen.log.push_back(std::string(level) + " " + std::string(text));
          },
      .bus_address = bus,
  };
}

TEST(TrayIcon, ATrayTakesTheIconReadsItAndItsMenuAndEachItemReachesItsHandler) {
  test::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  test::TrayWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  Seen seen;
  auto icon = TrayIcon::start(options_for(seen, bus.address()));
  ASSERT_TRUE(icon) << icon.error();

  const auto item = watcher.wait_for_item();
  ASSERT_EQ(item, (*icon)->bus_name());
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;
  EXPECT_EQ(watcher.string_property(item, "Id"), "tray");
  EXPECT_EQ(watcher.string_property(item, "Title"), "Tovan Desktop");
  EXPECT_EQ(watcher.string_property(item, "Status"), "Active");
  EXPECT_EQ(watcher.string_property(item, "Category"), "ApplicationStatus");
  EXPECT_EQ(watcher.tooltip_title(item), "Tovan Desktop");
  EXPECT_FALSE(watcher.bool_property(item, "ItemIsMenu")) << "the left button never opens the menu";
  // Two pixels by one at four bytes each make 2 * 1 * 4 = 8 bytes. Only the size is compared, not
  // the byte order.
  EXPECT_EQ(watcher.icon_pixmaps(item), (std::vector<std::tuple<int32_t, int32_t, size_t>>{{2, 1, 8}}));
  const auto menu_path = watcher.object_property(item, "Menu");
  ASSERT_EQ(menu_path, std::string(k_menu_path));

  const auto entries = watcher.menu(item, menu_path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open Tovan Desktop");
  EXPECT_EQ(entries[1].label, "Quit (stops answering the phone)");
  for (const auto& e : entries) EXPECT_TRUE(e.enabled && e.visible) << e.label;

  // Each item, then a click that names no item, then the icon itself.
  for (const auto& e : entries) EXPECT_EQ(watcher.click_menu(item, menu_path, e.id), "") << e.label;
  // A refused click must not reach on_menu_item either: seen.items below still holds just the two
  // real ones.
  EXPECT_EQ(watcher.click_menu(item, menu_path, 9), "com.canonical.dbusmenu.Error.UnknownId");
  EXPECT_TRUE(watcher.call_item(item, "Activate"));
  EXPECT_TRUE(watcher.call_item(item, "ContextMenu"));
  // This call has to succeed too, but it adds no click: Activate gives left_up, ContextMenu gives
  // right_click, and the list below ends there.
  EXPECT_TRUE(watcher.call_item(item, "SecondaryActivate"));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.items, (std::vector<std::string>{"open", "quit"}));
  EXPECT_EQ(seen.clicks, (std::vector<TrayIconEventKind>{TrayIconEventKind::left_up, TrayIconEventKind::right_click}));
  EXPECT_TRUE(seen.log.empty());
}

// A start at login may come before the panel: the icon waits for a tray and
// says once that there is none yet.
TEST(TrayIcon, WithoutATrayTheLogSaysSoOnceAndATrayThatComesLaterGetsTheIcon) {
  test::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  Seen seen;
  auto icon = TrayIcon::start(options_for(seen, bus.address()));
  ASSERT_TRUE(icon) << icon.error();
  // The log line comes from another thread at no fixed time. The check takes and drops the lock on
  // each try, so the handler can get in between.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(seen.mutex);
    return !seen.log.empty();
  }));
  {
    // The block releases the mutex before the watcher starts, so a handler can still log while the
    // test waits for the item.
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.log.size(), 1u);
    EXPECT_TRUE(seen.log[0].starts_with("info No tray icon: the desktop has no tray for such icons")) << seen.log[0];
  }
  test::TrayWatcher watcher(bus.address());
  EXPECT_EQ(watcher.wait_for_item(), (*icon)->bus_name());
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.log.size(), 1u);
}

TEST(TrayIcon, WithoutASessionBusThereIsNoIconAndTheErrorSaysWhy) {
  test::TempDir dir;
  Seen seen;
  // Nothing listens at a path in a fresh folder, so start() has to fail at once, unlike the case
  // above, where a bus without a tray still gives an icon.
  auto icon = TrayIcon::start(options_for(seen, "unix:path=" + (dir / "no-bus").string()));
  ASSERT_FALSE(icon);
  EXPECT_TRUE(icon.error().starts_with("No tray icon: there is no session bus to put it on (")) << icon.error();
}

}  // namespace
}  // namespace tovan::platform

/*
 * Ties the desktop shell and the tray icon to the app. install_shell_handlers puts hooks on the
 * shell that lead to the on_* functions here, while start_tray_icon builds the icon and passes its
 * clicks to the shell. Closing a window only hides it, so the tray's "quit" is the way these
 * handlers ask for an exit. The exit event then writes out pending stores before the log is
 * flushed.
 */
#include <fmt/format.h>

#include <cmath>

#include "app/app.h"
#include "core/log.h"
#include "core/store.h"
#include "platform/files.h"

namespace tovan {

const std::string k_main{k_main_window_label};

void show_main_window(App& app) {
  if (!app.shell.has_window(k_main)) return;
  app.shell.unminimize(k_main);
  app.shell.show(k_main);
  app.shell.set_focus(k_main);
}

// The ids "open" and "quit" are what on_tray_menu compares against, so a change here needs the
// same change there.
platform::TrayModel tray_model() {
  return platform::TrayModel{
      .id = "tray",
      .tooltip = "Tovan Desktop",
      .items = {{"open", "Open Tovan Desktop"}, {"quit", "Quit (stops answering the phone)"}},
      .menu_on_left_click = false,
  };
}

// A flame: an orange drop pointing up with a yellow heart, edges smoothed
// by sampling each pixel 4 × 4 times.
platform::TrayPicture app_icon() {
  constexpr int k_edge = 32;
  platform::TrayPicture icon{k_edge, k_edge, std::vector<uint8_t>(k_edge * k_edge * 4, 0)};
  // A drop is a circle joined to a cone whose half width grows evenly from 0 at the tip to r at
  // the circle's centre. For the outer drop (r 10, tip 1, centre 20), y = 10.5 gives 10 * 9.5 / 19
  // = 5 to each side.
  auto in_drop = [](double x, double y, double cx, double cy, double r, double tip) {
    const double dx = x - cx;
    const double dy = y - cy;
    if (dx * dx + dy * dy <= r * r) return true;
    // The cone from the tip down to where it meets the circle.
    return y >= tip && y <= cy && std::abs(dx) <= r * (y - tip) / (cy - tip);
  };
  for (int py = 0; py < k_edge; ++py) {
    for (int px = 0; px < k_edge; ++px) {
      int outer = 0;
      int inner = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const double x = px + (sx + 0.5) / 4;
          const double y = py + (sy + 0.5) / 4;
          if (in_drop(x, y, 16, 20, 10, 1)) ++outer;
          if (in_drop(x, y, 16, 23, 5, 12)) ++inner;
        }
      // Untouched pixels keep the zero fill and so stay fully transparent.
      if (!outer) continue;
      uint8_t* p = &icon.rgba[static_cast<size_t>(py * k_edge + px) * 4];
      // #FF7A1A with #FFD400 blended in by the heart's share of the pixel.
      p[0] = 0xFF;
      // With 8 of 16 samples in the heart, green is 122 + 90 * 8 / 16 = 167 and blue 26 - 13 = 13.
      p[1] = static_cast<uint8_t>(0x7A + (0xD4 - 0x7A) * inner / 16);
      p[2] = static_cast<uint8_t>(0x1A - 0x1A * inner / 16);
      p[3] = static_cast<uint8_t>(255 * outer / 16);
    }
  }
  return icon;
}

void start_tray_icon(App& app) {
  // The callbacks keep a reference to the shell, so it must outlive the icon.
  platform::TrayIconOptions options{
      .model = tray_model(),
      .icon = app_icon(),
      .on_menu_item = [&shell = app.shell](const std::string& id) { shell.user_clicks_tray_item(id); },
      .on_icon = [&shell = app.shell](platform::TrayIconEventKind kind) { shell.user_uses_tray_icon(kind); },
      .log = [](std::string_view level, std::string_view text) { file_log(level, text); },
      .bus_address = {},
  };
  auto icon = platform::TrayIcon::start(std::move(options));
  if (!icon) {
    file_log("info", icon.error() + " The window's address printed at start is the way in.");
    return;
  }
  app.tray_icon = std::move(*icon);
}

void on_tray_menu(App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    // Written before the exit is requested, so the marker is in place while the program stops; a
    // failed write doesn't hold up quitting.
    if (auto marker = quit_marker_path()) (void)platform::create_empty_file(*marker);
    file_log("info", "Quit from the tray menu");
    app.shell.request_exit(0);
  }
}

void on_tray_icon(App& app, platform::TrayIconEventKind kind) {
  if (kind == platform::TrayIconEventKind::left_up) show_main_window(app);
}

void on_window_event(App& app, const std::string& label, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested) return;
  // Without this the close would go ahead; the window is hidden instead and can be shown again
  // from the tray.
  event.prevent_close = true;
  app.shell.hide(label);
}

void on_run_event(App& app, platform::RunEvent& event) {
  if (event.kind == platform::RunEventKind::exit_requested) {
    file_log("info", event.code ? fmt::format("Asked to stop (code {})", *event.code) : std::string("Asked to stop"));
  } else if (event.kind == platform::RunEventKind::exit) {
    // A device's record written behind a request must not be lost with the process.
    (void)flush_kept_stores(std::chrono::steady_clock::now() + k_stop_flush_limit);
    file_log("info", "Stopped");
    // Last, so that the "Stopped" line is written out too.
    file_log_flush();
  }
}

void install_shell_handlers(App& app) {
  app.shell.on_run_event = [&app](platform::RunEvent& e) { on_run_event(app, e); };
  app.shell.on_window_event = [&app](const std::string& label, platform::WindowEvent& e) {
    on_window_event(app, label, e);
  };
  app.shell.on_tray_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  app.shell.on_tray_icon = [&app](platform::TrayIconEventKind k) { on_tray_icon(app, k); };
}

}  // namespace tovan

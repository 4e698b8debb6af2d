#include <fmt/format.h>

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

platform::TrayModel tray_model() {
  return platform::TrayModel{
      .id = "tray",
      .tooltip = "Tovan Desktop",
      .items = {{"open", "Open Tovan Desktop"}, {"quit", "Quit (stops answering the phone)"}},
      .menu_on_left_click = false,
  };
}

void on_tray_menu(App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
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

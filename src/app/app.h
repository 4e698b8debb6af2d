#pragma once
// src/app is the program itself: its entry (one copy per user, start-up
// switches), the assembly of the shared state and the services, the window's
// front (page files, window and tray handlers, events to the page), start-up
// repairs, and self-update. It may include every other folder; nothing includes
// it except main.cpp and the test programs.
//
// Others may call: nothing here is called from another folder; tests call
// startup.h, update.h, keep_running.h and page_files.h directly.
#include <memory>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "platform/shell.h"
#include "platform/tray_icon.h"

namespace tovan {

struct App {
  AppContext context;
  platform::Shell shell;
  std::vector<std::string> args;  // the arguments after the program's path
  // The window's address for a second start to print; empty when the window
  // has no address to give.
  std::function<std::string()> window_address;
  // The desktop's tray icon, when the desktop has a tray for it.
  std::shared_ptr<platform::TrayIcon> tray_icon;
};

// The program entry: returns the process's exit code. The command hook answers
// the page's command calls.
int run_main(int argc, char** argv, std::function<bool(platform::CommandCall)> command_hook);

// "Started Tovan Desktop 0.8.27" and, with arguments, " (a b c)".
std::string start_line(const std::vector<std::string>& args);
bool started_minimized(const std::vector<std::string>& argv_with_program);
bool has_switch(const std::vector<std::string>& args, std::string_view name);

void show_main_window(App& app);
void on_tray_menu(App& app, const std::string& item_id);
void on_tray_icon(App& app, platform::TrayIconEventKind kind);
void on_window_event(App& app, const std::string& label, platform::WindowEvent& event);
void on_run_event(App& app, platform::RunEvent& event);
// Wires the handlers above into the app's shell.
void install_shell_handlers(App& app);
platform::TrayModel tray_model();
// The application's icon: 32 × 32 pixels, RGBA (the window's and the tray's).
platform::TrayPicture app_icon();
// Puts the tray icon on the desktop's tray (the session bus) with the shell's
// tray handlers; without a session bus or a tray the file log says once why
// there is no icon, and the window's address stays the way in.
void start_tray_icon(App& app);

}  // namespace tovan

/*
 * Sets up the server that shows the app's window in a browser: it fills the options from the page
 * files, the app's context and the local folders, starts the server and ties it to the shell
 * through two hooks that share its ownership.
 */
#include "app/window_front.h"

#include <memory>

#include <fmt/format.h>

#include "app/page_files.h"
#include "core/log.h"
#include "platform/instance.h"
#include "platform/web_shell.h"

namespace tovan {

void start_window_front(App& app) {
  platform::WebShellOptions options;
  options.find_file = [](std::string_view path) -> std::optional<platform::ServedFile> {
    const auto* file = find_page_file(path);
    if (!file) return std::nullopt;
    return platform::ServedFile{decode_page_file(*file), std::string(page_content_type(path))};
  };
  if (!app.context.windows.empty()) options.start_page = "/" + app.context.windows.front().start_page;
  // A policy from the app's context wins over the built-in one.
  options.content_security_policy = app.context.content_security_policy.empty() ? content_security_policy()
                                                                               : app.context.content_security_policy;
  options.log = [](std::string_view level, std::string_view text) { file_log(level, text); };
  // Without a data folder the option stays unset and the start still goes ahead.
  if (auto dir = data_dir()) options.storage_file = *dir / "window-storage.json";
  if (auto dir = platform::instance_dir())
    options.private_dir = *dir;
  else
    file_log("warn", fmt::format("The window can't be opened in a browser: {}", dir.error()));

  auto started = platform::WebShell::start(app.shell, std::move(options));
  // Returning here leaves both hooks as they were, so nothing refers to a server that didn't
  // start.
  if (!started) {
    file_log("err", started.error());
    return;
  }
  // Held by the two hooks; the shell drops its hooks before it goes.
  std::shared_ptr<platform::WebShell> web = std::move(*started);
  app.shell.on_window_shown = [web] { web->show_window(); };
  app.window_address = [web] { return web->fresh_address(); };
}

}  // namespace tovan

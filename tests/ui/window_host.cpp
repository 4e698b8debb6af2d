// Runs the real window front on a shell whose command hook is a stand-in, for
// the page tests in the browser: "get_logs" answers [] and sends a "log"
// event; every other name is unknown. Showing the window prints its address.
#include "app/app.h"
#include "app/window_front.h"

int main() {
  using namespace tovan;
  App app{.context = generated_context(), .shell = platform::Shell({std::string(k_main_window_label)}), .args = {},
          .window_address = {}};
  platform::route_stop_signals_to(app.shell);
  app.shell.on_command = [&app](platform::CommandCall call) {
    if (call.name != "get_logs") return false;
    app.shell.emit("log", R"({"time":"12:00:00","kind":"info","text":"Hello from the window"})");
    call.respond(true, "[]");
    return true;
  };
  start_window_front(app);
  if (!app.window_address) return 1;
  show_main_window(app);
  return app.shell.run();
}

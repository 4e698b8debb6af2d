#include "app/startup.h"

#include <stdexcept>

#include "core/files.h"
#include "core/log.h"
#include "platform/system.h"

namespace tovan {

void setup_app(App& app, const std::vector<std::string>& argv_with_program) {
  auto base = platform::appdata_dir();
  if (!base) throw std::runtime_error("error while running Tovan Desktop: the application data folder is unknown");
  const auto dir = *base / k_app_identifier;
  record_data_dir(dir);
  create_private_dir(dir);

  app.shell.set_tray(tray_model());
  if (!started_minimized(argv_with_program)) show_main_window(app);
}

}  // namespace tovan

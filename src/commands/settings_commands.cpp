#include "commands/commands.h"
#include "platform/autostart.h"
#include "platform/system.h"

namespace tovan {

CommandResult cmd_set_autostart(AppState&, const CommandArgs& args) {
  const bool on = args.flag("on");
  std::expected<void, std::string> result;
  if (on) {
    auto program = platform::own_program_path();
    if (!program) return std::unexpected("The program's own path could not be read.");
    result = platform::enable_autostart(*program, {"--minimized"});
  } else {
    result = platform::disable_autostart();
  }
  if (!result) return std::unexpected(result.error());
  return std::string("null");
}

}  // namespace tovan

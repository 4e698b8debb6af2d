#include "commands/dispatch.h"

#include <fmt/format.h>

#include "core/log.h"

namespace tovan {

bool dispatch_command(platform::CommandCall call) {
  std::string reply;
  append_json_string(reply, fmt::format("Command {} not found", call.name));
  if (call.respond) call.respond(false, reply);
  return false;
}

}  // namespace tovan

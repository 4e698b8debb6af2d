/*
 * Hands the window the log entries as one JSON array, joined by hand from a copy of the ring, and
 * empties that ring on request.
 */
#include "commands/commands.h"

namespace tovan {

CommandResult cmd_get_logs(AppState& state, const CommandArgs&) {
  std::string out = "[";
  bool first = true;
  for (const auto& entry : log_ring_copy(state)) {
    if (!first) out.push_back(',');
    first = false;
    log_entry_json(entry, out);
  }
  out.push_back(']');
  return out;
}

CommandResult cmd_clear_logs(AppState& state, const CommandArgs&) {
  clear_log_ring(state);
  return std::string("null");
}

}  // namespace tovan

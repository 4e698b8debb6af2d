/*
 * Picks the attachments folder afresh on each call from a settings snapshot, counting a blank
 * setting as unset.
 */
#include "bridges/claude/attachments.h"

#include "core/utf8.h"
#include "platform/system.h"

namespace tovan {

std::filesystem::path attachments_dir(AppState& state) {
  auto chosen = trim_white(settings_snapshot(state).claude_reply_dir);
  if (!chosen.empty()) return std::filesystem::path(chosen);
  return platform::profile_dir().value_or(".") / "Tovan" / "attachments";
}

}  // namespace tovan

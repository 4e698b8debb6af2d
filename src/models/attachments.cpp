#include "models/attachments.h"

#include <mutex>

#include "core/utf8.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

fs::path attachments_dir(AppState& state) {
  const auto chosen = trim_white(settings_snapshot(state).claude_reply_dir);
  if (!chosen.empty()) return fs::path(chosen);
  return platform::profile_dir().value_or(fs::path(".")) / "Tovan" / "attachments";
}

namespace {
std::mutex g_saver_mutex;
AttachmentSaver g_saver;
}  // namespace

void set_message_attachment_saver(AttachmentSaver saver) {
  std::lock_guard lock(g_saver_mutex);
  g_saver = std::move(saver);
}

std::vector<fs::path> save_message_attachments(const fs::path& folder, const nlohmann::json& content) {
  AttachmentSaver saver;
  {
    std::lock_guard lock(g_saver_mutex);
    saver = g_saver;
  }
  if (!saver) return {};
  return saver(folder, content);
}

}  // namespace tovan

#include "models/attachments.h"

#include <mutex>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

fs::path program_folder() { return platform::profile_dir().value_or(fs::path(".")) / "Tovan"; }

fs::path attachments_dir(AppState& state) {
  const auto chosen = trim_white(settings_snapshot(state).claude_reply_dir);
  if (!chosen.empty()) return fs::path(chosen);
  return program_folder() / "attachments";
}

std::expected<unsigned, std::string> make_files_folder(const fs::path& folder) {
  const fs::path own = program_folder().lexically_normal();
  const fs::path below = folder.lexically_normal().lexically_relative(own);
  if (!below.empty() && *below.begin() != "..") {
    if (auto made = platform::create_private_dirs_below(own, folder); !made) return std::unexpected(made.error().text);
    return 0600u;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!platform::is_dir(folder))
    return std::unexpected(fmt::format("Couldn't make {}: {}", utf8_lossy(folder.native()),
                                       platform::system_error_text(ec ? ec.value() : ENOTDIR)));
  return platform::user_file_mode();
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

/*
 * Answers the phone's folder browsing and stores the folder it settles on. A request with a path
 * lists that folder's subfolders, and one without a path gathers starting places instead. Both
 * replies have the same four keys and carry the currently chosen folder, read from a settings
 * snapshot. A choice is checked against the disk, then saved through change_settings, and logged
 * once that has succeeded.
 */
#include "bridges/claude/folder_picker.h"

#include <algorithm>

#include <fmt/format.h>

#include "bridges/claude/cli_chats.h"
#include "histories/chat_folders.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json folders_json(const std::vector<CliFolder>& folders) {
  json out = json::array();
  for (const auto& f : folders) out.push_back({{"name", f.name}, {"path", f.path}});
  return out;
}

// Where a phone may start browsing. Drives have no letters here: the file
// system root stands in for them.
std::vector<fs::path> file_system_roots() { return {fs::path("/")}; }

}  // namespace

std::vector<CliFolder> next_subfolders(const fs::path& folder) {
  std::vector<CliFolder> out;
  for (const auto& entry : platform::list_dir(folder)) {
    const std::string name = histories::entry_name_text(entry.path);
    if (entry.kind == platform::FileKind::folder && !name.starts_with(".") && !name.starts_with("$"))
      out.push_back({name, utf8_lossy(entry.path.native())});
  }
  return out;
}

// For example "/home/me/" gives "/home" and "/home" gives "/", while "/" and "music" give "".
std::string parent_folder_text(const fs::path& folder) {
  fs::path p = folder;
  // "/home/me/" names the same folder as "/home/me".
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  if (!p.has_relative_path()) return "";
  const fs::path parent = p.parent_path();
  return utf8_lossy(parent.native());
}

json cli_folders_job(AppState& state, const std::string& path) {
  const std::string chosen = settings_snapshot(state).claude_cli_dir;
  const std::string trimmed = trim_white(path);
  if (!trimmed.empty()) {
    auto folders = next_subfolders(trimmed);
    std::vector<std::pair<std::string, CliFolder>> keyed;
    // Each lower-cased name is worked out once, not in every comparison. The stable sort leaves
    // names that differ only in case in listing order.
    for (auto& f : folders) keyed.emplace_back(lower_case(f.name), std::move(f));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    folders.clear();
    for (auto& [key, f] : keyed) folders.push_back(std::move(f));
    return json{{"path", trimmed},
                {"parent", parent_folder_text(trimmed)},
                {"folders", folders_json(folders)},
                {"chosen", chosen}};
  }

  std::vector<CliFolder> places;
  std::vector<std::string> seen;
  // The first call for a folder decides its name and place, so the order of the calls below
  // matters: a chat that ran in the profile folder still shows as "Home".
  auto add = [&](const fs::path& folder, std::string name) {
    if (!platform::is_dir(folder)) return;
    const std::string text = utf8_lossy(folder.native());
    auto key = lower_case(text);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(std::move(key));
    places.push_back({std::move(name), text});
  };
  if (auto profile = platform::profile_dir()) {
    add(*profile, "Home");
    for (const char* name : {"Desktop", "Documents", "Downloads"}) add(*profile / name, name);
  }
  // Sessions arrive newest first, so their folders are offered by latest use; the many sessions of
  // one folder end up as one place.
  for (const auto& session : scan_cli_sessions()) {
    std::string name(last_path_component(session.folder));
    add(session.folder, name.empty() ? session.folder : name);
  }
  for (const auto& root : file_system_roots()) add(root, root.string());
  return json{{"path", ""}, {"parent", ""}, {"folders", folders_json(places)}, {"chosen", chosen}};
}

std::expected<void, FolderRefusal> choose_cli_folder(AppState& state, std::string_view path) {
  const std::string folder = trim_white(path);
  // An empty path skips the folder test because it stands for clearing the choice.
  if (!folder.empty() && !platform::is_dir(folder))
    return std::unexpected(FolderRefusal{400, fmt::format("{} isn't a folder on this PC.", folder)});
  if (auto saved = change_settings(state, [&](Settings& s) { s.claude_cli_dir = folder; }); !saved)
    return std::unexpected(FolderRefusal{500, unsaved_change_text(saved.error())});
  app_log(state, "info",
          folder.empty() ? std::string("The Claude CLI has no folder now")
                         : fmt::format("The Claude CLI works in {} now", folder));
  return {};
}

}  // namespace tovan

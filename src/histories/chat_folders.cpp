/*
 * Finds the folders where Claude Code and Claude Desktop keep chats, and inside them a session's
 * transcript or the account folders to read. Candidate paths are built from the profile, home and
 * application data folders and from installed packages, then cut down to those that exist, without
 * repeats. The transcript search and the account filter build on these lists. Nothing is stored
 * here between calls.
 */
#include "histories/chat_folders.h"

#include <chrono>

#include "histories/claude_surfaces.h"
#include "core/json_fields.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> claude_packages() {
  std::vector<fs::path> out;
  auto local = platform::unicode_folder(platform::local_appdata_dir());
  if (!local) return out;
  // The name is tested before the path is moved out of the entry, and the order of the listing is
  // kept.
  for (auto& e : platform::list_dir(*local / claude::k_packages))
    if (entry_name_text(e.path).starts_with(claude::k_package_prefix)) out.push_back(std::move(e.path));
  return out;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  // A path that can't be resolved stands for itself, so repeats of it are then found by spelling
  // alone.
  return ec ? p : c;
}

// Existing folders, the first of each canonical path kept.
std::vector<fs::path> existing_unique(const std::vector<fs::path>& candidates) {
  // The two lists differ on purpose: seen holds resolved paths for comparing, out the paths as the
  // caller spelled them.
  std::vector<fs::path> out, seen;
  for (const auto& c : candidates) {
    if (!platform::is_dir(c)) continue;
    auto canon = canonical_or_self(c);
    if (std::find(seen.begin(), seen.end(), canon) != seen.end()) continue;
    seen.push_back(std::move(canon));
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_safe_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length is given because the set holds a NUL; without it the view would end there and NUL
  // would go unchecked.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string entry_name_text(const fs::path& path) { return utf8_lossy(path.filename().native()); }

std::vector<fs::path> cli_projects_dirs() {
  std::vector<fs::path> candidates;
  // Order matters when two candidates lead to one folder: the profile's spelling is kept and the
  // home one dropped.
  if (auto profile = platform::unicode_folder(platform::profile_dir()))
    candidates.push_back(*profile / claude::k_code_home / claude::k_projects);
  if (auto home = platform::home_dir()) candidates.push_back(*home / claude::k_code_home / claude::k_projects);
  // A packaged Windows app can have its application data redirected into the package's LocalCache,
  // so both the roaming and the local side are tried.
  for (const auto& pkg : claude_packages()) {
    candidates.push_back(pkg / claude::k_local_cache / claude::k_roaming / claude::k_code_home / claude::k_projects);
    candidates.push_back(pkg / claude::k_local_cache / claude::k_local / claude::k_code_home / claude::k_projects);
  }
  return existing_unique(candidates);
}

std::vector<fs::path> desktop_sessions_dirs() {
  std::vector<fs::path> candidates;
  if (auto appdata = platform::unicode_folder(platform::appdata_dir()))
    candidates.push_back(*appdata / claude::k_desktop_home / claude::k_sessions);
  if (auto home = platform::home_dir()) {
    candidates.push_back(*home / ".config" / claude::k_desktop_home / claude::k_sessions);
    candidates.push_back(*home / "Library" / "Application Support" / claude::k_desktop_home / claude::k_sessions);
  }
  if (auto local = platform::unicode_folder(platform::local_appdata_dir())) {
    // Entries aren't checked for being folders here; a path built on a plain file fails the folder
    // test in existing_unique.
    for (const auto& e : platform::list_dir(*local / claude::k_desktop_data))
      candidates.push_back(e.path / claude::k_sessions);
    for (const auto& pkg : claude_packages())
      candidates.push_back(pkg / claude::k_local_cache / claude::k_roaming / claude::k_desktop_home / claude::k_sessions);
  }
  // Here the roaming folder falls back to ~/.config, so one folder can be named
  // twice; reading it twice would count its chats twice.
  return existing_unique(candidates);
}

std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto& e : platform::list_dir(folder, {.follow_links = true}))
    if (e.kind == platform::FileKind::folder) out.push_back(std::move(e.path));
  return out;
}

std::optional<fs::path> find_cli_transcript(std::string_view session_id) {
  // The id becomes part of a file name below, so one with a separator must be turned away before a
  // path is built from it.
  if (!is_safe_session_id(session_id)) return std::nullopt;
  const std::string file_name = std::string(session_id) + std::string(claude::k_transcript_ext);
  std::optional<fs::path> best;
  std::optional<int64_t> best_time;
  for (const auto& projects : cli_projects_dirs()) {
    for (const auto& project : subfolders(projects)) {
      fs::path candidate = project / file_name;
      std::error_code ec;
      // A candidate that can't be examined is passed over like a missing one, and the search goes
      // on.
      if (!fs::exists(fs::status(candidate, ec)) || ec) continue;
      std::optional<int64_t> time;
      const auto t = fs::last_write_time(candidate, ec);
      if (!ec) time = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      // The first file found is taken even without a time. After that only a known, strictly later
      // time wins: with times 100, none, 100 and 250, the first is held until the 250 replaces it.
      const bool newer = !best || (time && (!best_time || *time > *best_time));
      if (newer) {
        best = std::move(candidate);
        best_time = time;
      }
    }
  }
  return best;
}

std::optional<std::string> last_known_account(const fs::path& sessions_dir) {
  // A bare root has no folder beside it that could hold the config file.
  if (!sessions_dir.has_relative_path()) return std::nullopt;
  const fs::path parent = sessions_dir.parent_path();
  if (parent.empty()) return std::nullopt;
  auto text = platform::read_small_file(parent / claude::k_desktop_config);
  // Invalid UTF-8 is refused rather than repaired, since a replaced character could change the id
  // that folder names are compared with.
  if (!text || !utf8_valid(*text)) return std::nullopt;
  const json value = parse_json_or_discarded(*text);
  const std::string* id = string_field(value, claude::k_last_account_key);
  if (!id) return std::nullopt;
  return *id;
}

std::vector<fs::path> account_folders(const fs::path& sessions_dir, const PickedAccounts& picked) {
  auto folders = subfolders(sessions_dir);
  std::vector<std::string> wanted;
  // The account Claude Desktop recorded goes before the picked ones, and with neither, all folders
  // are returned. A recorded account without a matching folder gives an empty list; the picked
  // accounts are not tried then.
  if (auto known = last_known_account(sessions_dir))
    wanted.push_back(std::move(*known));
  else if (!picked.empty())
    wanted = picked;
  else
    return folders;
  std::vector<fs::path> out;
  for (auto& f : folders) {
    const auto name = entry_name_text(f);
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tovan::histories

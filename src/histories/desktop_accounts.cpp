/*
 * Walks the session folders of Claude Desktop by account, workspace and file to list accounts and
 * their chats, and writes a chat's session file into the signed-in account. It keeps no state of
 * its own: each call walks the disk again through read_session_file. Ids from a caller go through
 * is_account_id before they become part of a path. Listing and copying share account_chat_files,
 * whose results are sure to have a title, so both take the title without checking for null.
 */
#include "histories/desktop_accounts.h"

#include <fmt/format.h>

#include <algorithm>

#include "histories/claude_surfaces.h"
#include "core/json_fields.h"
#include "core/codes.h"
#include "platform/files.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_account_id_max = 64;

std::string copy_error_text(std::string_view why) { return fmt::format("Couldn't copy the chat ({})", why); }


// A file without a text id matches no chat, so it is passed over and not treated as an error.
bool same_cli_session(const json& v, std::string_view chat_id) {
  const std::string* id = string_field(v, claude::k_cli_session_id);
  return id && *id == chat_id;
}

}  // namespace

// Dots, slashes, backslashes and colons all fail, so a text that passes is one plain folder name
// and can't be ".." or a path. Bytes outside ASCII fail too, whatever the locale.
bool is_account_id(std::string_view text) {
  if (text.empty() || text.size() > k_account_id_max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Joins account_id to the path as given, so the caller must have checked it with is_account_id.
std::vector<std::pair<fs::path, json>> account_chat_files(const fs::path& sessions_dir, std::string_view account_id) {
  std::vector<std::pair<fs::path, json>> out;
  for (const auto& workspace : subfolders(sessions_dir / std::string(account_id))) {
    for (const auto& entry : platform::list_dir(workspace)) {
      const fs::path& path = entry.path;
      // Anything that isn't a readable JSON object comes back as a discarded value, which fails
      // is_object and is skipped.
      json value = read_session_file(path);
      if (!value.is_object() || true_field(value, claude::k_archived) || !string_field(value, claude::k_title))
        continue;
      out.emplace_back(path, std::move(value));
    }
  }
  return out;
}

std::optional<std::string> find_signed_in_account() {
  for (const auto& sessions : desktop_sessions_dirs())
    if (auto id = last_known_account(sessions)) return id;
  return std::nullopt;
}

std::vector<DesktopAccount> list_desktop_accounts() {
  std::vector<DesktopAccount> out;
  for (const auto& sessions : desktop_sessions_dirs()) {
    // Each session folder has its own last known account, so signed_in is judged per folder before
    // the merge below.
    const auto known = last_known_account(sessions);
    for (const auto& folder : subfolders(sessions)) {
      DesktopAccount acc;
      acc.id = entry_name_text(folder);
      for (const auto& workspace : subfolders(folder)) {
        for (const auto& entry : platform::list_dir(workspace)) {
          const json value = read_session_file(entry.path);
          if (!value.is_object() || true_field(value, claude::k_archived) || !string_field(value, claude::k_title))
            continue;
          ++acc.chats;
          acc.last = std::max(acc.last, int64_field(value, claude::k_last_activity).value_or(0));
        }
      }
      acc.signed_in = known && *known == acc.id;
      // An account found under several session folders becomes one row: 3 chats last active at 500
      // and 2 at 900 give 5 chats and 900.
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& a) { return a.id == acc.id; });
      if (same == out.end()) {
        out.push_back(std::move(acc));
      } else {
        same->signed_in = same->signed_in || acc.signed_in;
        same->chats += acc.chats;
        same->last = std::max(same->last, acc.last);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.last > b.last; });
  return out;
}

std::vector<DesktopChat> list_account_chats(std::string_view account_id) {
  std::vector<DesktopChat> out;
  if (!is_account_id(account_id)) return out;
  for (const auto& sessions : desktop_sessions_dirs()) {
    for (const auto& [path, value] : account_chat_files(sessions, account_id)) {
      const std::string* id = string_field(value, claude::k_cli_session_id);
      if (!id || id->empty()) continue;
      // The first file with an id wins. carry_chat_on searches in the same order, so it copies the
      // file that was listed here.
      if (std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.id == *id; })) continue;
      out.push_back({*string_field(value, claude::k_title), *id,
                     int64_field(value, claude::k_last_activity).value_or(0)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
  return out;
}

// Looks at direct entries only; an empty folder gives nullopt, which carry_chat_on ranks below any
// time.
std::optional<int64_t> newest_entry_time(const fs::path& folder) {
  std::optional<int64_t> newest;
  for (const auto& entry : platform::list_dir(folder)) {
    const auto info = platform::file_info(entry.path);
    if (!info) continue;
    if (!newest || info->modified_ns > *newest) newest = info->modified_ns;
  }
  return newest;
}

std::string random_uuid_v4() {
  auto b = random_bytes(16);
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  // Two digits per byte, zeros kept, make the 32 characters that the fixed cuts below count on.
  for (auto byte : b) hex += fmt::format("{:02x}", byte);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::expected<std::string, std::string> carry_chat_on(std::string_view account_id, std::string_view chat_id) {
  if (!is_account_id(account_id) || !is_account_id(chat_id))
    return std::unexpected(std::string("That isn't a chat of one of your accounts."));
  std::optional<fs::path> found_in;
  json source;
  for (const auto& sessions : desktop_sessions_dirs()) {
    for (auto& [path, value] : account_chat_files(sessions, account_id)) {
      if (!same_cli_session(value, chat_id)) continue;
      found_in = sessions;
      source = std::move(value);
      break;
    }
    if (found_in) break;
  }
  if (!found_in) return std::unexpected(std::string("That chat isn't on this PC any more."));
  const auto target = last_known_account(*found_in);
  // The config is another program's file: an account id that could step out of
  // the session folder is treated as no account at all.
  if (!target || !is_account_id(*target))
    return std::unexpected(std::string("Claude Desktop doesn't say which account it is signed in to."));
  if (*target == account_id)
    return std::unexpected(std::string("That chat is already on the account Claude Desktop is signed in to."));
  const std::string title = *string_field(source, claude::k_title);
  // Makes a repeated call harmless: a copy keeps its cliSessionId, so it is found here and no
  // second one is written. An archived copy doesn't count.
  for (const auto& [path, value] : account_chat_files(*found_in, *target))
    if (same_cli_session(value, chat_id)) return title;

  const auto workspaces = subfolders(*found_in / *target);
  if (workspaces.empty())
    return std::unexpected(std::string("Open Claude Desktop on this account once first, so it has somewhere to keep chats."));
  const fs::path* chosen = nullptr;
  std::optional<int64_t> chosen_time;
  for (const auto& w : workspaces) {
    const auto t = newest_entry_time(w);
    // A workspace with a time beats one without, and ties go to the later one: none, 500, 500, 300
    // picks the third.
    if (!chosen || (t && (!chosen_time || *t >= *chosen_time)) || (!t && !chosen_time)) {
      chosen = &w;
      chosen_time = t;
    }
  }
  const std::string session_id = "local_" + random_uuid_v4();
  // Only the session id changes, and it also names the file; cliSessionId stays, so both session
  // files refer to the same chat.
  source[std::string(claude::k_session_id)] = session_id;
  auto written = platform::replace_file(*chosen / (session_id + ".json"), compact_json(source));
  if (!written) return std::unexpected(copy_error_text(written.error().system_text()));
  return title;
}

}  // namespace tovan::histories

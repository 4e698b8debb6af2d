#pragma once
// The work behind the phone's Claude screen: the chat list gathered from
// Claude Desktop's files, its sidebar and Cursor; a chat's history with its
// live state from whichever program keeps it; the picture files a history
// names; and the Claude accounts' names and choices. Each function blocks:
// the route handlers run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "histories/chat_folders.h"
#include "histories/history_reply.h"
#include "platform/files.h"

namespace tovan {

inline constexpr std::string_view k_claude_switched_off = "Claude Desktop is switched off in Tovan Desktop.";
inline constexpr std::string_view k_claude_not_installed = "Claude Desktop isn't installed";
inline constexpr std::string_view k_not_a_picture = "Not an Tovan picture.";
inline constexpr std::string_view k_picture_gone = "That picture isn't on the PC any more.";
inline constexpr std::string_view k_not_in_codex_chat = "That picture isn't in this Codex chat.";
inline constexpr std::string_view k_not_in_this_chat = "that picture isn't in this chat";
inline constexpr std::string_view k_unnamed_account = "Unnamed Account";
// Names the phone gives are cut to this many characters.
inline constexpr size_t k_account_name_chars = 200;
// The settings keep at most this many account ids in each list or map.
inline constexpr size_t k_account_ids_kept = 256;
// A session active less than this long ago may show as "Running".
inline constexpr int64_t k_recent_session_ms = 3'600'000;

// ---- the chat list ----

struct ClaudeChatList {
  int status = 200;           // 200, or 503 with `error`
  nlohmann::json chats;       // the entries, Claude Desktop's then Cursor's
  std::string error;
  bool from_sessions = false;  // the entries came from the session files (the open is logged)
};

// Sessions, Cursor's chats, the sidebar (only with read_sidebar) and the busy
// sessions, each failure counting as empty, put together as the list shows
// them; now_ms judges which sessions are recent.
ClaudeChatList gather_claude_chats(const histories::PickedAccounts& picked, bool read_sidebar, int64_t now_ms);

// ---- a chat's history ----

// "cursor:" and a composer id: Cursor's chat; any other id: a Claude Code
// session; no id: the Claude Desktop chat with that title. With windows to
// read, a working session's reply says when Claude Desktop is compacting.
std::expected<histories::HistoryReply, std::string> claude_history_job(std::string_view id, std::string_view title,
                                                                       uint64_t after, bool keep_steps,
                                                                       const histories::PickedAccounts& picked,
                                                                       bool read_windows);

// ---- pictures ----

struct PictureRefusal {
  int status;
  std::string text;
};
struct OpenedPicture {
  platform::OpenFile file;
  std::string content_type;
};
// The picture file a history named, opened without blocking and only when it
// is a regular file.
std::expected<OpenedPicture, PictureRefusal> open_claude_picture(std::string_view name, std::string_view chat,
                                                                 const histories::PickedAccounts& picked,
                                                                 const std::filesystem::path& attachments);
// The first bytes are those of a PNG, JPEG, GIF, WebP or BMP file.
bool has_picture_signature(std::string_view head);

// ---- accounts ----

struct AccountChange {
  std::string id;                   // trimmed
  std::optional<std::string> name;  // trimmed; nullopt leaves the name
  bool choose = false;
  bool pick = false;
};

// {accounts, chosen, picked}; learns the Claude Code sign-in's e-mail first
// (saved best effort).
nlohmann::json claude_accounts_reply(AppState& state);
// Names, chooses and picks under one settings lock, then saves; the save's
// failure comes back as the sentence to answer with.
std::expected<void, std::string> change_claude_accounts(AppState& state, const AccountChange& change);
// {"chats": [{title, id, lastActivity}]} of one account.
nlohmann::json claude_account_chats(std::string_view account);

}  // namespace tovan

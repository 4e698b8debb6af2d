/*
 * Gathers chat entries, histories, pictures and account data from sources that can each fail
 * alone, and mostly lets a failure leave an empty part in the reply instead of ending it. Session
 * files, sidebar rows and Cursor's chats are merged into one JSON array; chat ids and picture
 * names are told apart by their prefix and handed to the matching reader. The account functions
 * share the settings in AppState: reads work on a snapshot, writes go through change_settings, and
 * effective_picked gives both sides the same rule for which accounts count as picked.
 */
#include "server/claude_screen.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridges/claude/claude_sidebar.h"
#include "bridges/claude/claude_window.h"
#include "bridges/claude/cli_chats.h"
#include "bridges/codex/codex_thread.h"
#include "bridges/desktop/cursor_db.h"
#include "bridges/ui/ui_toolkit.h"
#include "core/crash.h"
#include "core/json_fields.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "histories/chat_live.h"
#include "histories/chat_picture.h"
#include "histories/desktop_accounts.h"
#include "histories/desktop_chats.h"
#include "histories/picture_names.h"
#include "histories/session_working.h"
#include "platform/desktop.h"
#include "server/routes/file_routes.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A Cursor entry as the list shows it: every member of Cursor's list, its
// brand, and "when" beside lastActivity.
json cursor_entry(const nlohmann::ordered_json& chat) {
  // Goes through text to turn ordered_json into plain json. The replace handler swaps invalid
  // UTF-8 for a substitute character instead of throwing, and with exceptions off a failed parse
  // gives a discarded value, which the next line drops because it is not an object.
  json entry = json::parse(chat.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, false);
  if (!entry.is_object()) return json();
  entry["brand"] = "Cursor";
  entry["when"] = entry.contains("lastActivity") ? entry["lastActivity"] : json(0);
  return entry;
}

// Entries made from sidebar rows have no id, and then the member is left out altogether rather
// than set to null. Such a chat can only be asked for by its title, which claude_history_job does
// when the id is empty.
json desktop_entry(std::string title, std::optional<std::string> id, std::string status, int64_t last) {
  json entry{{"brand", "Claude Desktop"},
             {"title", std::move(title)},
             {"status", std::move(status)},
             {"lastActivity", last},
             {"when", last}};
  if (id) entry["id"] = std::move(*id);
  return entry;
}

}  // namespace

// Whether there are sessions decides the shape of the list. With sessions, the sidebar only adds
// statuses to them; without any, the sidebar rows themselves become the entries; with neither,
// Cursor's chats stand alone, and if those are missing too the result is a 503.
ClaudeChatList gather_claude_chats(const histories::PickedAccounts& picked, bool read_sidebar, int64_t now) {
  std::vector<histories::DesktopChat> sessions;
  try {
    sessions = histories::list_desktop_chats(picked);
  } catch (...) {
  }
  json cursor = json::array();
  // The try surrounds the whole loop, so entries added before an exception stay in the list.
  try {
    for (const auto& chat : cursor::list_cursor_chats())
      if (json entry = cursor_entry(chat); entry.is_object()) cursor.push_back(std::move(entry));
  } catch (...) {
  }
  // Starts out as a failure, so a sidebar that was not asked for is handled exactly like one that
  // could not be read.
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> rows =
      std::unexpected(std::string(platform::k_no_desktop_text));
  if (read_sidebar) {
    try {
      rows = read_sidebar_statuses();
    } catch (...) {
      rows = std::unexpected(current_exception_message());
    }
  }

  ClaudeChatList out;
  out.chats = json::array();
  if (sessions.empty()) {
    // Only a failed read leads to the 503. A sidebar that was read but held no rows goes on below
    // and gives status 200, with an empty list if Cursor has nothing either.
    if (!rows) {
      if (cursor.empty()) {
        out.status = 503;
        out.error = rows.error();
        return out;
      }
      out.chats = std::move(cursor);
      return out;
    }
    for (auto& [title, status] : *rows) out.chats.push_back(desktop_entry(title, std::nullopt, status, 0));
    for (auto& c : cursor) out.chats.push_back(std::move(c));
    return out;
  }

  // Title is the only key that sidebar rows and sessions have in common. When two rows share a
  // title the later one wins, and every session with that title gets the same status.
  std::map<std::string, std::string, std::less<>> status_of;
  if (rows)
    for (const auto& [title, status] : *rows) status_of[title] = status;
  std::vector<std::string> recent;
  // A session last active 3,599,999 ms ago is still recent, one at exactly 3,600,000 ms is not. A
  // time ahead of now gives a negative difference and counts as recent.
  for (const auto& s : sessions)
    if (now - s.when <= k_recent_session_ms - 1) recent.push_back(s.id);
  std::set<std::string> busy;
  try {
    busy = histories::working_sessions_job(recent);
  } catch (...) {
  }
  for (auto& s : sessions) {
    std::string status;
    // A non-empty sidebar status goes before the busy check. An empty one is treated as no status,
    // so a working session can still show as "Running"; otherwise the status stays empty.
    if (auto it = status_of.find(s.title); it != status_of.end() && !it->second.empty())
      status = it->second;
    else if (busy.contains(s.id))
      status = "Running";
    out.chats.push_back(desktop_entry(s.title, s.id, std::move(status), s.when));
  }
  for (auto& c : cursor) out.chats.push_back(std::move(c));
  out.from_sessions = true;
  return out;
}

namespace {

std::expected<histories::HistoryReply, std::string> cursor_history(std::string_view composer, uint64_t after,
                                                                   bool keep_steps) {
  return cursor::read_current_cursor_history(composer, after, keep_steps);
}

// "Compacting conversation" while Claude Desktop shows an element so named;
// nothing when its window or elements can't be read.
std::optional<std::string> claude_doing() {
  auto window = ensure_claude_desktop(false);
  if (!window) return std::nullopt;
  auto elements = list_window_elements(*window);
  if (!elements) return std::nullopt;
  // Matches the start of the name in any letter case, and answers with a fixed sentence rather
  // than the element's own wording.
  for (const auto& e : *elements)
    if (lower_case(e.name).starts_with("compacting")) return std::string("Compacting conversation");
  return std::nullopt;
}

}  // namespace

std::expected<histories::HistoryReply, std::string> claude_history_job(std::string_view id, std::string_view title,
                                                                       uint64_t after, bool keep_steps,
                                                                       const histories::PickedAccounts& picked,
                                                                       bool read_windows) {
  // The prefix is 7 bytes long, so "cursor:abc" asks for composer "abc". Title, picked accounts
  // and read_windows play no part for Cursor.
  if (id.size() >= 7 && id.starts_with("cursor:")) return cursor_history(id.substr(7), after, keep_steps);
  if (id.empty()) return histories::desktop_title_history(title, after, keep_steps, picked, true);
  auto reply = histories::chat_live_state(id, after, keep_steps, picked, true);
  if (!reply) return reply;
  // An unset running flag counts as not running, so the windows are searched only for a session
  // known to be at work. If that search throws, the history still goes out without the extra text.
  if (read_windows && reply->running.value_or(false)) {
    try {
      reply->doing = claude_doing();
    } catch (...) {
    }
  }
  return reply;
}

// ---- pictures ----

bool has_picture_signature(std::string_view head) {
  using namespace std::string_view_literals;
  // For WebP, bytes 0 to 3 are "RIFF", 4 to 7 hold a size and 8 to 11 are "WEBP". RIFF alone also
  // starts other formats such as WAV, so both marks are needed and the head must have at least 12
  // bytes.
  return head.starts_with("\x89PNG\r\n\x1a\n"sv) || head.starts_with("\xff\xd8\xff"sv) ||
         head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv) ||
         (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) ||
         head.starts_with("BM"sv);
}

namespace {

// The path must equal a listed image string byte for byte; another spelling of the same path
// doesn't match. Parts with an unexpected shape are skipped, and a value that is not an array,
// such as the null left when the lookup threw, lists nothing.
bool codex_lists(const json& sources, std::string_view path) {
  if (!sources.is_array()) return false;
  for (const auto& source : sources) {
    const json* messages = field(source, "messages");
    if (!messages || !messages->is_array()) continue;
    for (const auto& m : *messages) {
      const json* images = field(m, "images");
      if (!images || !images->is_array()) continue;
      for (const auto& image : *images)
        if (image.is_string() && image.get_ref<const std::string&>() == path) return true;
    }
  }
  return false;
}

}  // namespace

// Tries the name forms in turn: a Codex path, a "pc:" name, then a photo name in the attachments
// folder. A name of no known form gives 400; a known form whose file is not listed or can't be
// opened gives 404.
std::expected<OpenedPicture, PictureRefusal> open_claude_picture(std::string_view name, std::string_view chat,
                                                                 const histories::PickedAccounts& picked,
                                                                 const fs::path& attachments) {
  if (name.size() >= 6 && name.starts_with("codex:")) {
    // The first bar ends the session id, so the path may contain bars itself. In "codex:ab|/x.png"
    // the bar is at 8, the session is the 2 characters from 6 and the path starts at 9. Without a
    // bar the name falls through to the later forms.
    if (const size_t bar = name.find('|', 6); bar != std::string_view::npos) {
      const std::string session(name.substr(6, bar - 6));
      const std::string path(name.substr(bar + 1));
      json sources;
      try {
        sources = codex::codex_picture_sources(session);
      } catch (...) {
      }
      // Must come before the open: the path is taken from the request, and only one that the chat
      // itself lists may reach the disk.
      if (!codex_lists(sources, path)) return std::unexpected(PictureRefusal{404, std::string(k_not_in_codex_chat)});
      auto file = platform::OpenFile::open(path, false);
      if (!file) return std::unexpected(PictureRefusal{404, file.error().text});
      return OpenedPicture{std::move(*file), mime_for_path(fs::path(path).filename().string())};
    }
  }
  if (name.size() >= 3 && name.size() <= 199 && name.starts_with("pc:")) {
    auto path = histories::chat_picture(chat, name, picked);
    if (!path) return std::unexpected(PictureRefusal{404, std::move(path.error())});
    // Claude's text may name any file on the PC: only a picture's bytes go out.
    auto file = platform::OpenFile::open(*path, true);
    if (!file) return std::unexpected(PictureRefusal{404, file.error().text});
    // Reads from the handle that is later sent, so the check and the reply concern the same open
    // file. Sixteen bytes cover the 12 that the longest signature test needs.
    auto head = file->read_range(0, 16);
    if (!head || !has_picture_signature(*head))
      return std::unexpected(PictureRefusal{404, std::string(k_not_in_this_chat)});
    return OpenedPicture{std::move(*file), mime_for_path(path->filename().string())};
  }
  // The name has to pass this test before it is joined to the attachments folder.
  if (histories::is_photo_name(name)) {
    auto file = platform::OpenFile::open(attachments / std::string(name), false);
    if (!file) return std::unexpected(PictureRefusal{404, std::string(k_picture_gone)});
    return OpenedPicture{std::move(*file), "image/jpeg"};
  }
  return std::unexpected(PictureRefusal{400, std::string(k_not_a_picture)});
}

// ---- accounts ----

namespace {

// Learns the e-mail of the Claude Code sign-in for its account; the other
// accounts lose a name or e-mail equal to it.
void learn_account_email(AppState& state) {
  std::optional<CliAccount> account;
  try {
    account = cli_account();
  } catch (...) {
  }
  if (!account || account->email.empty()) return;
  const Settings now = settings_snapshot(state);
  // Returns early when the e-mail is already stored, so an ordinary listing doesn't write the
  // settings.
  if (auto it = now.claude_account_emails.find(account->uuid);
      it != now.claude_account_emails.end() && it->second == account->email)
    return;
  // Saved best effort: the e-mail is learned again on the next listing.
  (void)change_settings(state, [&](Settings& s) {
    const std::string& id = account->uuid;
    const std::string& email = account->email;
    s.claude_account_emails[id] = email;
    // A stored name with an "@" is taken for an e-mail. If it differs from the current one it is
    // dropped, so that the new e-mail shows; a name without "@" is kept.
    if (auto it = s.claude_account_names.find(id);
        it != s.claude_account_names.end() && it->second.find('@') != std::string::npos && it->second != email)
      s.claude_account_names.erase(it);
    std::erase_if(s.claude_account_names, [&](const auto& kv) { return kv.first != id && kv.second == email; });
    std::erase_if(s.claude_account_emails, [&](const auto& kv) { return kv.first != id && kv.second == email; });
  });
}

// The first choice that is set wins: the picked list, then the single chosen account, then the
// signed-in one.
std::vector<std::string> effective_picked(const Settings& s, const std::optional<std::string>& signed_in) {
  if (!s.claude_accounts_picked.empty()) return s.claude_accounts_picked;
  if (!s.claude_account.empty()) return {s.claude_account};
  if (signed_in) return {*signed_in};
  return {};
}

}  // namespace

json claude_accounts_reply(AppState& state) {
  // Has to run before the snapshot, so that an e-mail learned now already shows in this reply.
  learn_account_email(state);
  const Settings s = settings_snapshot(state);
  std::vector<histories::DesktopAccount> accounts;
  try {
    accounts = histories::list_desktop_accounts();
  } catch (...) {
  }
  json list = json::array();
  std::optional<std::string> first_signed_in;
  for (const auto& a : accounts) {
    std::string name(k_unnamed_account);
    if (auto it = s.claude_account_names.find(a.id); it != s.claude_account_names.end())
      name = it->second;
    else if (auto e = s.claude_account_emails.find(a.id); e != s.claude_account_emails.end())
      name = e->second;
    if (a.signed_in && !first_signed_in) first_signed_in = a.id;
    list.push_back(
        {{"id", a.id}, {"name", name}, {"signedIn", a.signed_in}, {"chats", a.chats}, {"lastActivity", a.last}});
  }
  return json{{"accounts", std::move(list)},
              {"chosen", s.claude_account},
              {"picked", effective_picked(s, first_signed_in)}};
}

std::expected<void, std::string> change_claude_accounts(AppState& state, const AccountChange& change) {
  // An id the account folders could never have changes nothing; the settings
  // are still saved and announced, as for any other request.
  const bool usable = change.id.empty() || histories::is_account_id(change.id);
  std::optional<std::string> signed_in;
  // Looked up ahead of change_settings, so the search for the account doesn't run while the
  // settings are held.
  if (usable && change.pick && !change.id.empty()) {
    try {
      signed_in = histories::find_signed_in_account();
    } catch (...) {
    }
  }
  auto saved = change_settings(state, [&](Settings& s) {
    if (!usable) return;
    const std::string& id = change.id;
    if (!id.empty() && change.name) {
      // An empty name removes the entry, and the listing falls back to the e-mail or the
      // placeholder. At the limit a new id gets no name, but an id that has one can still be
      // renamed.
      if (change.name->empty()) {
        s.claude_account_names.erase(id);
      } else if (s.claude_account_names.contains(id) || s.claude_account_names.size() < k_account_ids_kept) {
        s.claude_account_names[id] = std::string(first_chars(*change.name, k_account_name_chars));
      }
    }
    // An empty id is allowed here and clears the choice. The picks are emptied because
    // effective_picked would otherwise prefer them to the account just chosen.
    if (change.choose) {
      s.claude_account = id;
      s.claude_accounts_picked.clear();
    }
    if (change.pick && !id.empty()) {
      // Toggles the id, starting from the effective list, so the first pick adds to the chosen or
      // signed-in account instead of replacing it.
      std::vector<std::string> list = effective_picked(s, signed_in);
      const bool holds = std::find(list.begin(), list.end(), id) != list.end();
      if (holds) {
        // The last remaining account can't be unpicked; the request then leaves the list as it is.
        if (list.size() >= 2) std::erase(list, id);
      } else {
        // Leaves the lambda with the choice and the picks untouched, while a name set above still
        // stands.
        if (list.size() >= k_account_ids_kept) return;
        list.push_back(id);
      }
      // The account at the end of the list becomes the chosen one. Picking C with A and B picked
      // gives A, B, C and chooses C; picking C again removes it and chooses B.
      s.claude_account = list.empty() ? std::string() : list.back();
      s.claude_accounts_picked = std::move(list);
    }
  });
  if (!saved) return std::unexpected(unsaved_change_text(saved.error()));
  return {};
}

// An account whose chats can't be listed gives the same reply as one without chats: an empty
// array.
json claude_account_chats(std::string_view account) {
  std::vector<histories::DesktopChat> chats;
  try {
    chats = histories::list_account_chats(account);
  } catch (...) {
  }
  json list = json::array();
  for (const auto& c : chats) list.push_back({{"title", c.title}, {"id", c.id}, {"lastActivity", c.when}});
  return json{{"chats", std::move(list)}};
}

}  // namespace tovan

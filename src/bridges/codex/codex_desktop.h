#pragma once
// The chats of Codex's desktop app, listed from Codex's state database
// (state_<N>.sqlite in Codex's home). Read only; Codex writes the file while
// we read it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sqlite_reader.h"

namespace tovan::codex {

// The state database with the highest number, opened read-only; nothing when
// there is none or it can't be opened.
std::optional<SqliteReader> codex_state_db();

struct ThreadRow {
  std::string id;
  std::string rollout_path;
  std::string title;
};
// The first row's three text columns (id, rollout path, title) of sql with
// ?1 bound to param; nothing on no row, a non-text column or any error.
std::optional<ThreadRow> query_thread_row(SqliteReader& db, std::string_view sql, std::string_view param);

// A folder made comparable: long-path prefixes and trailing separators gone,
// ASCII letters lower-cased.
std::string project_root_key(std::string_view path);
// The root holds the folder: equal keys, or the root's key followed by a
// separator begins the folder's.
bool project_root_holds(std::string_view root_key, std::string_view folder_key);

// {"chats": [{id, title, when, pinned, project}, ...]}: at most 100, newest
// first. Never fails: any trouble gives fewer or no chats.
nlohmann::json list_codex_desktop_chats();

}  // namespace tovan::codex

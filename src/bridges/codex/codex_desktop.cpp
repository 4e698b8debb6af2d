/*
 * Reads the Codex desktop app's chats from its SQLite state database. codex_state_db picks the
 * highest-numbered state file in the Codex home folder. The chat list first loads the project
 * roots, then turns each thread row into an item and matches its folder to a root. Both paths must
 * pass through project_root_key first, since project_root_holds compares plain text. Without a
 * database, or when the thread query fails, the list is empty.
 */
#include "bridges/codex/codex_desktop.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "bridges/codex/codex_locations.h"
#include "core/text_utils.h"

namespace tovan::codex {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view k_roots_sql =
    "SELECT r.path, p.name FROM project_roots r JOIN projects p ON p.id = r.project_id";
// The reader below relies on this column order. An empty name falls back to the title, and the
// time is the first one present, with updated_at multiplied by 1000 to match the millisecond
// columns.
constexpr std::string_view k_chats_sql =
    "SELECT id, COALESCE(NULLIF(name, ''), title), COALESCE(recency_at_ms, updated_at_ms, updated_at * 1000), is_pinned, cwd\n"
    "               FROM threads WHERE archived = 0 AND source NOT LIKE '%subagent%' AND source != 'exec'\n"
    "               ORDER BY COALESCE(recency_at_ms, updated_at_ms, updated_at * 1000) DESC LIMIT 100";
constexpr size_t k_desktop_title_chars = 80;

// "state_<N>.sqlite": N as an unsigned 32-bit number, "+" allowed; 0 otherwise.
uint32_t state_file_number(std::string_view middle) {
  // std::from_chars accepts no plus sign, so it is taken off first.
  if (!middle.empty() && middle.front() == '+') middle.remove_prefix(1);
  if (middle.empty()) return 0;
  for (const char c : middle)
    if (c < '0' || c > '9') return 0;
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
  // A number too large for 32 bits, such as 4294967296, fails here and gives 0.
  if (ec != std::errc() || end != middle.data() + middle.size()) return 0;
  return n;
}

}  // namespace

std::optional<SqliteReader> codex_state_db() {
  std::error_code ec;
  fs::directory_iterator it(codex_home(), ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<uint32_t, fs::path>> best;
  // A listing that fails midway ends the loop, and the best file found so far is still used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    constexpr std::string_view prefix = "state_", suffix = ".sqlite";
    // The length test keeps the subtraction below from wrapping. "state_.sqlite" passes with an
    // empty middle and ranks as 0.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const uint32_t n =
        state_file_number(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    // On equal numbers the file listed later wins; one ranked 0 is used only when nothing higher
    // exists.
    if (!best || n >= best->first) best = {n, it->path()};
  }
  if (!best) return std::nullopt;
  auto db = SqliteReader::open(best->second);
  if (!db) return std::nullopt;
  return std::move(*db);
}

std::optional<ThreadRow> query_thread_row(SqliteReader& db, std::string_view sql, std::string_view param) {
  auto row = db.first_row(sql, {param});
  // A failed query, no matching row and a row with too few columns all give nothing.
  if (!row || !*row || (*row)->size() < 3) return std::nullopt;
  const auto& r = **row;
  auto id = r[0].as_text(), path = r[1].as_text(), title = r[2].as_text();
  if (!id || !path || !title) return std::nullopt;
  return ThreadRow{std::move(*id), std::move(*path), std::move(*title)};
}

// For example "\\?\C:\Work\" becomes "c:\work". Only ASCII letters are lowered.
std::string project_root_key(std::string_view path) {
  constexpr std::string_view long_prefix = "\\\\?\\";
  while (path.starts_with(long_prefix)) path.remove_prefix(long_prefix.size());
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  return ascii_lower(path);
}

// The character after the root must be a separator, so "c:\work" holds "c:\work\app" but not
// "c:\workshop". The root "/" has an empty key and holds any folder that starts with a separator.
bool project_root_holds(std::string_view root_key, std::string_view folder_key) {
  if (folder_key == root_key) return true;
  if (!folder_key.starts_with(root_key) || folder_key.size() == root_key.size()) return false;
  const char next = folder_key[root_key.size()];
  return next == '\\' || next == '/';
}

Json list_codex_desktop_chats() {
  Json chats = Json::array();
  auto db = codex_state_db();
  if (!db) return Json{{"chats", std::move(chats)}};

  // If the roots can't be read, the chats are still listed, with an empty project.
  std::vector<std::pair<std::string, std::string>> roots;
  (void)db->each_row(k_roots_sql, {}, [&](const SqliteRow& row) {
    if (row.size() >= 2) {
      auto path = row[0].as_text(), name = row[1].as_text();
      if (path && name) roots.emplace_back(project_root_key(*path), std::move(*name));
    }
    return true;
  });

  auto listed = db->each_row(k_chats_sql, {}, [&](const SqliteRow& row) {
    // Returning false ends the reading, while returning true moves on to the next row.
    if (row.size() < 5) return false;
    auto id = row[0].as_text();
    if (!id) return true;
    // The title is only a view into the row, so it is copied into the item before the callback
    // returns.
    std::string_view title = row[1].kind == SqliteCell::Kind::text || row[1].kind == SqliteCell::Kind::blob
                                 ? std::string_view(row[1].text)
                                 : std::string_view();
    if (const auto nl = title.find('\n'); nl != std::string_view::npos) title = title.substr(0, nl);
    title = first_chars(title, k_desktop_title_chars);
    // Rows whose title has no text on its first line are left out.
    if (title.empty()) return true;
    std::string project;
    if (auto cwd = row[4].as_text()) {
      const std::string key = project_root_key(*cwd);
      for (const auto& [root, name] : roots)
        if (project_root_holds(root, key)) {
          project = name;
          break;
        }
    }
    Json item = Json::object();
    item["id"] = std::move(*id);
    item["title"] = std::string(title);
    item["when"] = row[2].as_integer().value_or(0);
    item["pinned"] = row[3].as_integer().value_or(0) != 0;
    item["project"] = std::move(project);
    chats.push_back(std::move(item));
    return true;
  });
  // A query that fails midway also drops the chats already gathered, so a partial list is not
  // passed off as the whole.
  if (!listed) chats = Json::array();
  return Json{{"chats", std::move(chats)}};
}

}  // namespace tovan::codex
